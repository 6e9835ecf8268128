#include "common/strict_json.hpp"

#include "common/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <iterator>
#include <unordered_set>
#include <utility>

namespace strict_json {
namespace {

using nlohmann::json;

constexpr std::size_t k_none = static_cast<std::size_t>(-1);
constexpr std::string_view k_bom = "\xEF\xBB\xBF";

// nlohmann's SAX callbacks are not told where the lexer stands. This iterator publishes how far
// the lexer has read, so that the reader's own errors (duplicate field, wrong type) carry a
// position and its syntax errors can be told from the input around it.
class TrackingIterator {
public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  TrackingIterator(const char* p, const char** track) : m_p(p), m_track(track) {}
  reference operator*() const { return *m_p; }
  TrackingIterator& operator++() {
    ++m_p;
    *m_track = m_p;
    return *this;
  }
  TrackingIterator operator++(int) {
    TrackingIterator old = *this;
    ++*this;
    return old;
  }
  bool operator==(const TrackingIterator& other) const { return m_p == other.m_p; }
  bool operator!=(const TrackingIterator& other) const { return m_p != other.m_p; }

private:
  const char* m_p;
  const char** m_track;
};

} // namespace

std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    switch (c) {
    case '\0':
      out += "\\0";
      continue;
    case '\t':
      out += "\\t";
      continue;
    case '\r':
      out += "\\r";
      continue;
    case '\n':
      out += "\\n";
      continue;
    case '"':
      out += "\\\"";
      continue;
    case '\\':
      out += "\\\\";
      continue;
    default:
      break;
    }
    if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\u{{{:x}}}", c);
      continue;
    }
    // C1 controls (U+0080..U+009F) are the two-byte sequences C2 80..C2 9F.
    if (c == 0xc2 && i + 1 < s.size()) {
      const auto next = static_cast<unsigned char>(s[i + 1]);
      if (next >= 0x80 && next <= 0x9f) {
        out += fmt::format("\\u{{{:x}}}", next);
        ++i;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  out.push_back('"');
  return out;
}

namespace {

// Shortest round-trip digits in plain decimal notation (never an exponent), with ".0" when no
// decimal point came out: 1.5, 1000.0, 0.0000001.
std::string float_text(double v) {
  if (std::isnan(v)) {
    return "NaN";
  }
  if (std::isinf(v)) {
    return v < 0 ? "-inf" : "inf";
  }
  std::array<char, 400> buf{};
  const auto r = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::fixed);
  std::string out(buf.data(), r.ptr);
  if (out.find('.') == std::string::npos) {
    out += ".0";
  }
  return out;
}

std::size_t decimal_digits(std::uint64_t v) {
  std::size_t n = 1;
  for (; v >= 10; v /= 10) {
    ++n;
  }
  return n;
}

bool is_json_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Lexer faults inside a string are told from the byte at which the lexer stopped and the bytes
// before it, all of which the lexer had accepted.

// Whether the backslash at `i` begins an escape, rather than being the escaped one of a pair.
bool opens_escape(std::string_view text, std::size_t i) {
  std::size_t run = 0;
  while (run <= i && text[i - run] == '\\') {
    ++run;
  }
  return run % 2 == 1;
}

// The code unit of a complete \uXXXX escape that begins at `i`.
std::optional<unsigned> unicode_escape(std::string_view text, std::size_t i) {
  if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u' || !opens_escape(text, i)) {
    return std::nullopt;
  }
  unsigned unit = 0;
  for (std::size_t k = i + 2; k < i + 6; ++k) {
    const int digit = text::hex_digit_value(text[k]);
    if (digit < 0) {
      return std::nullopt;
    }
    unit = unit * 16 + static_cast<unsigned>(digit);
  }
  return unit;
}

bool is_high_surrogate(std::optional<unsigned> unit) {
  return unit && *unit >= 0xD800 && *unit <= 0xDBFF;
}
bool is_low_surrogate(std::optional<unsigned> unit) {
  return unit && *unit >= 0xDC00 && *unit <= 0xDFFF;
}

// What is wrong inside a string at `at`, the last byte the lexer read (the text's size when it
// ran out); none when `at` is the quote that ends the string well.
std::optional<Syntax> string_fault(std::string_view text, std::size_t at) {
  const auto escape_before = [&](std::size_t back) {
    return at >= back ? unicode_escape(text, at - back) : std::nullopt;
  };
  // A high surrogate wants a low one next: "\ud800" then no backslash, "\ud800\" then no `u`,
  // or a second escape that is no low surrogate.
  if (is_high_surrogate(escape_before(6)) ||
      (at >= 7 && text[at - 1] == '\\' && is_high_surrogate(escape_before(7)))) {
    return Syntax::lone_leading_surrogate;
  }
  if (const auto unit = escape_before(5)) {
    const bool after_high = is_high_surrogate(escape_before(11));
    if (after_high && !is_low_surrogate(unit)) {
      return Syntax::lone_leading_surrogate;
    }
    if (!after_high && is_low_surrogate(unit)) {
      return Syntax::lone_trailing_surrogate;
    }
  }
  // A backslash before a character that starts no escape, or \u before fewer than 4 hex digits.
  if (at >= 1 && text[at - 1] == '\\' && opens_escape(text, at - 1)) {
    return Syntax::invalid_escape_character;
  }
  for (std::size_t digits = 0; digits < 4 && at >= digits + 2; ++digits) {
    const std::size_t slash = at - digits - 2;
    if (text[slash] == '\\' && text[slash + 1] == 'u' && opens_escape(text, slash) &&
        std::all_of(text.begin() + static_cast<std::ptrdiff_t>(slash + 2),
                    text.begin() + static_cast<std::ptrdiff_t>(at),
                    [](char c) { return text::hex_digit_value(c) >= 0; })) {
      return Syntax::short_unicode_escape;
    }
  }
  // A byte where a multi-byte sequence wanted one more of 80..BF, or a byte that begins none.
  std::size_t continuation = 0;
  while (continuation < 3 && at >= continuation + 1 &&
         (static_cast<unsigned char>(text[at - 1 - continuation]) & 0xC0) == 0x80) {
    ++continuation;
  }
  const bool sequence_open =
      at >= continuation + 1 &&
      text::utf8_sequence_length(static_cast<unsigned char>(text[at - 1 - continuation])) >
          continuation + 1;
  if (sequence_open) {
    return Syntax::invalid_utf8;
  }
  if (at >= text.size()) {
    return Syntax::unterminated_string;
  }
  if (text[at] == '"') {
    return std::nullopt;
  }
  return static_cast<unsigned char>(text[at]) < 0x20 ? Syntax::control_character
                                                     : Syntax::invalid_utf8;
}

// Where a value goes.
struct Slot {
  Kind kind = Kind::any;
  void* target = nullptr; // for Kind::any the ValueSink; nullptr: the value is read and dropped
  const RecordType* type = nullptr;
  bool drops() const { return kind == Kind::any && target == nullptr; }
};

Slot field_slot(const RecordType& type, void* record, std::size_t i) {
  const Field& field = type.fields[i];
  void* member = field.member(record);
  if (field.kind == Kind::any) {
    return Slot{Kind::any, static_cast<AnyValue*>(member)->sink, nullptr};
  }
  return Slot{field.kind, member, field.nested};
}

// Gives the switches and ports of a record the values their table gives for an absent key; the
// record is as its type initialises it, and every other member stays so until its value comes.
void apply_defaults(const RecordType& type, void* record) {
  for (const Field& field : type.fields) {
    if (const auto* given = std::get_if<bool>(&field.default_value)) {
      *static_cast<bool*>(field.member(record)) = *given;
    } else if (const auto* port = std::get_if<std::uint16_t>(&field.default_value)) {
      *static_cast<std::uint16_t*>(field.member(record)) = *port;
    }
  }
}

std::string expected_of(const Slot& slot) {
  switch (slot.kind) {
  case Kind::text:
  case Kind::optional_text:
    return "a string";
  case Kind::u16:
    return "u16";
  case Kind::boolean:
    return "a boolean";
  case Kind::list:
    return "a sequence";
  case Kind::record:
  case Kind::optional_record:
    return std::string(slot.type->name);
  case Kind::any:
    break;
  }
  return "any value";
}

// A record being read, as an object or in its array form, or a list of records.
struct Frame {
  enum class Form : unsigned char { object, array, list };
  Form form;
  const RecordType* type;       // object and array: the record's; list: its elements'
  void* target;                 // the record or the list
  std::size_t elements = 0;     // array and list: elements so far, extra ones included
  std::uint64_t seen = 0;       // object: one bit per field already read
  std::size_t pending = k_none; // object: the field whose key came last
  std::size_t current = k_none; // object: the field whose value is being read
};

// The SAX handler, also driven by the walk over a parsed value. Each event fills the slot that
// the enclosing record has ready for it, or stops the reading with a ReadError. Only records
// get a frame; inside a value that is dropped or handed to a sink the reader just counts.
class Reader {
public:
  // `cursor` tracks the lexer in `text`; nullptr when a parsed value is read.
  Reader(std::string_view text, const char** cursor, Slot root, const Rules& rules)
      : m_text(text), m_cursor(cursor), m_root(root), m_rules(rules) {}

  ReadError take_error() { return std::move(m_error); }

  // nlohmann's SAX interface
  bool null() {
    after_token(After::value);
    return put(take_slot(), nullptr);
  }
  bool boolean(bool value) {
    after_token(After::value);
    return put(take_slot(), value);
  }
  bool number_unsigned(std::uint64_t value) {
    after_number(decimal_digits(value));
    return put(take_slot(), value);
  }
  bool number_integer(std::int64_t value) {
    // Only texts with a minus sign arrive here; "-0" is the integer 0.
    after_number(1 + decimal_digits(0 - static_cast<std::uint64_t>(value)));
    return put(take_slot(), value);
  }
  bool number_float(double value, const std::string& raw) {
    after_number(raw.size());
    return put(take_slot(), value, raw);
  }
  bool string(std::string& value) {
    after_token(After::value);
    return put_string(take_slot(), value);
  }
  bool binary(json::binary_t& value) {
    after_token(After::value);
    return put(take_slot(), json(value));
  }
  bool start_object(std::size_t) { return start(false); }
  bool start_array(std::size_t) { return start(true); }
  bool end_object() { return end(); }
  bool end_array() { return end(); }
  bool key(std::string& name) {
    after_token(After::key);
    if (m_rules.unique_keys_everywhere) {
      if (!m_keys.back().insert(name).second) {
        fail(Fault::duplicate_field, m_frames.size(), stood()).field = name;
        return false;
      }
    }
    if (m_nested > 0) {
      if (m_sink != nullptr) {
        m_sink->key(name);
      }
      return true;
    }
    Frame& top = m_frames.back(); // keys come only in objects, so this is a record's
    top.pending = k_none;
    const auto& fields = top.type->fields;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].name != name) {
        continue;
      }
      const std::uint64_t bit = std::uint64_t{1} << i;
      if ((top.seen & bit) != 0) {
        fail(Fault::duplicate_field, m_frames.size() - 1, stood()).field = name;
        return false;
      }
      top.seen |= bit;
      top.pending = i;
      break;
    }
    return true;
  }
  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::detail::exception& ex) {
    ReadError& e = fail(Fault::syntax, 0, position);
    classify(e, position);
    e.parser_text = ex.what();
    return false;
  }

  // The slot of the value that begins next; the walk over a parsed value asks for it first, so
  // that it can pass over what is dropped. Empty when the value must not come at all.
  std::optional<Slot> take_slot() {
    if (m_nested > 0) {
      return Slot{Kind::any, m_sink, nullptr};
    }
    if (m_frames.empty()) {
      return m_root;
    }
    Frame& top = m_frames.back();
    switch (top.form) {
    case Frame::Form::object:
      top.current = std::exchange(top.pending, k_none);
      return top.current == k_none ? Slot{} : field_slot(*top.type, top.target, top.current);
    case Frame::Form::array: {
      const std::size_t i = top.elements++;
      if (i < top.type->fields.size()) {
        return field_slot(*top.type, top.target, i);
      }
      if (m_rules.stop_at_extra_element) {
        too_long(top.elements);
        return std::nullopt;
      }
      return Slot{}; // counted, and refused with the full length at the end
    }
    case Frame::Form::list:
      // The previous element's frames are gone by now, so growing the vector is safe.
      ++top.elements;
      return Slot{Kind::record, top.type->append(top.target), top.type};
    }
    return Slot{};
  }

  // A scalar other than a string; `written` is a number's text where it was read from one.
  bool put(const std::optional<Slot>& slot, json value, std::string_view written = {}) {
    if (!slot) {
      return false;
    }
    switch (slot->kind) {
    case Kind::any:
      return give(*slot, std::move(value));
    case Kind::optional_text:
    case Kind::optional_record:
      if (value.is_null()) {
        return true; // none, as it was
      }
      break;
    case Kind::boolean:
      if (value.is_boolean()) {
        *static_cast<bool*>(slot->target) = value.get<bool>();
        return true;
      }
      break;
    case Kind::u16:
      if (value.is_number_integer()) {
        const bool fits = value.is_number_unsigned() ? value.get<std::uint64_t>() <= 65535
                                                     : value.get<std::int64_t>() >= 0 &&
                                                           value.get<std::int64_t>() <= 65535;
        if (!fits) {
          ReadError& e = fail(Fault::invalid_value, m_frames.size(), value_position());
          e.found = std::move(value);
          e.expected = "u16";
          return false;
        }
        *static_cast<std::uint16_t*>(slot->target) = value.get<std::uint16_t>();
        return true;
      }
      break;
    default:
      break;
    }
    return wrong_type(*slot, std::move(value), written, value_position());
  }
  bool put_string(const std::optional<Slot>& slot, std::string& value) {
    if (!slot) {
      return false;
    }
    switch (slot->kind) {
    case Kind::text:
      *static_cast<std::string*>(slot->target) = std::move(value);
      return true;
    case Kind::optional_text:
      *static_cast<std::optional<std::string>*>(slot->target) = std::move(value);
      return true;
    case Kind::any:
      return give(*slot, std::move(value));
    default:
      return wrong_type(*slot, std::move(value), {}, value_position());
    }
  }

  bool open(const std::optional<Slot>& given, bool is_array) {
    if (!given) {
      return false;
    }
    const Slot& slot = *given;
    if (m_brackets.size() >= m_rules.max_depth) {
      fail(Fault::recursion_limit, m_frames.size(), stood());
      return false;
    }
    switch (slot.kind) {
    case Kind::any:
      if (m_nested++ == 0) {
        m_sink = static_cast<ValueSink*>(slot.target);
      }
      if (m_sink != nullptr) {
        m_sink->open(is_array);
      }
      break;
    case Kind::record:
    case Kind::optional_record: {
      if (is_array && slot.type->array_form == ArrayForm::refused) {
        return wrong_container(slot, is_array);
      }
      void* record = slot.kind == Kind::record ? slot.target : slot.type->emplace(slot.target);
      apply_defaults(*slot.type, record);
      m_frames.push_back(
          Frame{is_array ? Frame::Form::array : Frame::Form::object, slot.type, record});
      break;
    }
    case Kind::list:
      if (!is_array) {
        return wrong_container(slot, is_array);
      }
      m_frames.push_back(Frame{Frame::Form::list, slot.type, slot.target});
      break;
    default:
      return wrong_container(slot, is_array);
    }
    m_brackets.push_back(is_array ? '[' : '{');
    if (m_rules.unique_keys_everywhere && !is_array) {
      m_keys.emplace_back();
    }
    return true;
  }

  bool close() {
    if (m_rules.unique_keys_everywhere && m_brackets.back() == '{') {
      m_keys.pop_back();
    }
    m_brackets.pop_back();
    if (m_nested > 0) {
      if (m_sink != nullptr) {
        m_sink->close();
      }
      if (--m_nested == 0) {
        m_sink = nullptr;
      }
      return true;
    }
    const Frame& top = m_frames.back();
    const std::size_t outer = m_frames.size() - 1;
    const auto& fields = top.type->fields;
    if (top.form == Frame::Form::object) {
      for (std::size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].presence == Presence::required && (top.seen & (std::uint64_t{1} << i)) == 0) {
          fail(Fault::missing_field, outer, stood()).field = fields[i].name;
          return false;
        }
      }
    } else if (top.form == Frame::Form::array) {
      if (top.elements > fields.size()) {
        too_long(top.elements);
        return false;
      }
      for (std::size_t i = top.elements; i < fields.size(); ++i) {
        if (fields[i].presence != Presence::defaulted) {
          ReadError& e = fail(Fault::invalid_length, outer, stood());
          e.length = i;
          e.expected = fmt::format("{} with {} elements", top.type->name, fields.size());
          return false;
        }
      }
    }
    m_frames.pop_back();
    return true;
  }

private:
  // Inside a value that no record reads, a container is only counted and handed on: this is
  // the path of a huge value nobody reads, so it stays short.
  bool start(bool is_array) {
    after_token(After::open);
    if (m_nested == 0 || m_brackets.size() >= m_rules.max_depth || m_rules.unique_keys_everywhere) {
      return open(take_slot(), is_array);
    }
    ++m_nested;
    m_brackets.push_back(is_array ? '[' : '{');
    if (m_sink != nullptr) {
      m_sink->open(is_array);
    }
    return true;
  }
  bool end() {
    after_token(After::value);
    if (m_nested <= 1 || m_rules.unique_keys_everywhere) {
      return close();
    }
    --m_nested;
    m_brackets.pop_back();
    if (m_sink != nullptr) {
      m_sink->close();
    }
    return true;
  }

  // What the parser took last, which says what it wants next.
  enum class After { nothing, open, key, value };

  // A value is built for a sink only; a dropped one is not built at all.
  static bool give(const Slot& slot, json value) {
    if (slot.target != nullptr) {
      static_cast<ValueSink*>(slot.target)->scalar(std::move(value));
    }
    return true;
  }

  void too_long(std::size_t elements) {
    ReadError& e = fail(Fault::invalid_length, m_frames.size() - 1, stood());
    e.length = elements;
    e.expected = "fewer elements in array";
  }

  bool wrong_type(const Slot& slot, json found, std::string_view written, std::size_t at) {
    ReadError& e = fail(Fault::invalid_type, m_frames.size(), at);
    e.found = std::move(found);
    e.written = written;
    e.expected = expected_of(slot);
    return false;
  }

  bool wrong_container(const Slot& slot, bool is_array) {
    return wrong_type(slot, is_array ? json::array() : json::object(), {}, stood());
  }

  // Records the fault, with the path through the outermost `depth` frames.
  ReadError& fail(Fault fault, std::size_t depth, std::size_t offset) {
    m_error = ReadError{};
    m_error.fault = fault;
    m_error.offset = offset;
    for (std::size_t i = 0; i < depth; ++i) {
      const Frame& frame = m_frames[i];
      const auto& fields = frame.type->fields;
      if (frame.form == Frame::Form::object) {
        if (frame.current == k_none) {
          break; // inside a member that no field takes
        }
        m_error.path.push_back(PathStep{fields[frame.current].name});
      } else if (frame.form == Frame::Form::array && frame.elements <= fields.size()) {
        m_error.path.push_back(PathStep{fields[frame.elements - 1].name});
      } else {
        m_error.path.push_back(PathStep{{}, frame.elements - 1});
      }
    }
    return m_error;
  }

  bool reads_text() const { return m_cursor != nullptr; }

  // Where the parser stood: bytes it has taken from the text.
  std::size_t stood() const {
    return reads_text() ? static_cast<std::size_t>(*m_cursor - m_text.data()) : k_none;
  }

  std::size_t value_position() const {
    if (!reads_text()) {
      return k_none;
    }
    return m_rules.value_position == ValuePosition::last_character ? m_value_end : stood();
  }

  // After a string, a literal, a bracket or a key the parser stands right behind it.
  void after_token(After after) {
    if (reads_text()) {
      m_after = after;
      m_last_end = m_value_end = stood();
    }
  }

  // The parser reads one character past a number, so its end is found from where it began:
  // behind the last token and the white space and separator that followed it. A wrong number
  // is said to end where the parser stood, less that character unless it is a digit.
  void after_number(std::size_t length) {
    if (reads_text()) {
      m_after = After::value;
      std::size_t start = skip_space(m_last_end);
      if (start < m_text.size() && (m_text[start] == ',' || m_text[start] == ':')) {
        start = skip_space(start + 1);
      }
      m_last_end = start + length;
      m_value_end = stood();
      if (m_value_end > 0 && !is_digit(m_text[m_value_end - 1])) {
        --m_value_end;
      }
    }
  }

  std::size_t skip_space(std::size_t i) const {
    while (i < m_text.size() && is_json_space(m_text[i])) {
      ++i;
    }
    return i;
  }

  // Tells a syntax error from what the parser wanted after the last token it took and from the
  // input there. `position` is where the parser stopped: behind the byte at which it gave up,
  // or one past the end when the text ran out.
  void classify(ReadError& e, std::size_t position) const {
    const bool in_array = !m_brackets.empty() && m_brackets.back() == '[';
    switch (m_after) {
    case After::nothing:
      e.due = Due::value;
      break;
    case After::open:
      e.due = in_array ? Due::value : Due::key;
      break;
    case After::key:
      e.due = Due::colon;
      break;
    case After::value:
      e.due = m_brackets.empty() ? Due::end
              : in_array         ? Due::comma_or_bracket
                                 : Due::comma_or_brace;
      break;
    }
    // The parser takes a separator without telling; the token at fault is the one after it.
    std::size_t start = skip_space(m_last_end);
    const char separator = start < m_text.size() ? m_text[start] : '\0';
    if ((e.due == Due::colon && separator == ':') ||
        (e.due == Due::comma_or_bracket && separator == ',')) {
      e.due = Due::value;
      e.after_comma = separator == ',';
      start = skip_space(start + 1);
    } else if (e.due == Due::comma_or_brace && separator == ',') {
      e.due = Due::key;
      e.after_comma = true;
      start = skip_space(start + 1);
    }
    e.at_end = position > m_text.size();
    // nlohmann takes a NUL byte for the end of the input.
    if (start >= m_text.size() || m_text[start] == '\0') {
      e.syntax = Syntax::end_of_input;
      return;
    }
    // Only a byte-order mark may begin with this byte, and only at the start.
    if (start == 0 && static_cast<unsigned char>(m_text[0]) == 0xEF) {
      e.syntax = Syntax::invalid_byte_order_mark;
      return;
    }
    // The last byte the lexer read, or the end of the text.
    const std::size_t last = std::min(position, m_text.size() + 1) - 1;
    const char c = m_text[start];
    if (c == '"') {
      if (const auto fault = string_fault(m_text, last)) {
        e.syntax = *fault;
        if (*fault == Syntax::control_character) {
          e.character = static_cast<unsigned char>(m_text[last]);
        }
        return;
      }
    } else if (c == '-' || is_digit(c)) {
      // A complete number ends in a digit; the lexer stopped behind one that is cut short.
      if (last >= m_text.size() || !is_digit(m_text[last])) {
        const char before = m_text[last - 1];
        const bool exponent_sign = before == '+' || (before == '-' && last - 1 > start);
        e.syntax = exponent_sign   ? Syntax::digit_after_exponent_sign
                   : before == '-' ? Syntax::digit_after_minus
                   : before == '.' ? Syntax::digit_after_point
                                   : Syntax::digit_after_exponent;
        return;
      }
      // Where a value is due the parser refuses only a number beyond a double.
      e.syntax = e.due == Due::value ? Syntax::number_out_of_range : Syntax::other_token;
      return;
    } else if (c == 't' || c == 'f' || c == 'n') {
      const std::string_view word = c == 't' ? "true" : c == 'f' ? "false" : "null";
      const bool whole =
          m_text.substr(start, word.size()) == word && position == start + word.size();
      e.syntax = whole ? Syntax::other_token : Syntax::invalid_literal;
      return;
    } else if (std::string_view("{}[],:").find(c) == std::string_view::npos) {
      e.syntax = Syntax::invalid_literal;
      return;
    }
    e.syntax = c == '}'   ? Syntax::close_brace
               : c == ']' ? Syntax::close_bracket
                          : Syntax::other_token;
  }

  std::string_view m_text;
  const char** m_cursor;
  Slot m_root;
  const Rules& m_rules;
  std::vector<Frame> m_frames;
  std::vector<char> m_brackets; // of every array and object open, innermost last
  // Rules::unique_keys_everywhere: the keys of every object open (a set: an answer may hold
  // millions of them)
  std::vector<std::unordered_set<std::string>> m_keys;
  std::size_t m_nested = 0;    // arrays and objects open inside a value that no record reads
  ValueSink* m_sink = nullptr; // takes that value, if anyone does
  ReadError m_error;
  After m_after = After::nothing;
  std::size_t m_last_end = 0;  // where the last token taken ended
  std::size_t m_value_end = 0; // where a wrong value is said to end
};

// Feeds a parsed value to the reader as if it were read from text. Values that are dropped are
// passed over, so the walk goes only as deep as the records do.
bool walk(Reader& reader, const json& value) {
  const std::optional<Slot> slot = reader.take_slot();
  if (slot && slot->drops()) {
    return true;
  }
  switch (value.type()) {
  case json::value_t::string: {
    std::string text = value.get<std::string>();
    return reader.put_string(slot, text);
  }
  case json::value_t::array:
    if (!reader.open(slot, true)) {
      return false;
    }
    for (const json& element : value) {
      if (!walk(reader, element)) {
        return false;
      }
    }
    return reader.close();
  case json::value_t::object:
    if (!reader.open(slot, false)) {
      return false;
    }
    for (auto it = value.begin(); it != value.end(); ++it) {
      std::string key = it.key();
      if (!reader.key(key) || !walk(reader, it.value())) {
        return false;
      }
    }
    return reader.close();
  default:
    return reader.put(slot, value);
  }
}

} // namespace

bool is_string_fault(Syntax syntax) {
  return syntax >= Syntax::unterminated_string && syntax <= Syntax::lone_trailing_surrogate;
}

bool is_number_fault(Syntax syntax) {
  return syntax >= Syntax::digit_after_minus && syntax <= Syntax::digit_after_exponent_sign;
}

std::string describe_found(const json& found) {
  switch (found.type()) {
  case json::value_t::null:
    return "null";
  case json::value_t::boolean:
    return fmt::format("boolean `{}`", found.get<bool>());
  case json::value_t::number_unsigned:
    return fmt::format("integer `{}`", found.get<std::uint64_t>());
  case json::value_t::number_integer:
    return fmt::format("integer `{}`", found.get<std::int64_t>());
  case json::value_t::number_float:
    return fmt::format("floating point `{}`", float_text(found.get<double>()));
  case json::value_t::string:
    return "string " + debug_quoted(found.get_ref<const std::string&>());
  case json::value_t::array:
    return "sequence";
  case json::value_t::object:
    return "map";
  case json::value_t::binary:
    return "byte array";
  case json::value_t::discarded:
    break;
  }
  return "null";
}

std::string describe(const ReadError& e) {
  return describe(e, describe_found(e.found));
}

std::string describe(const ReadError& e, std::string_view found) {
  switch (e.fault) {
  case Fault::invalid_type:
    return fmt::format("invalid type: {}, expected {}", found, e.expected);
  case Fault::invalid_value:
    return fmt::format("invalid value: {}, expected {}", found, e.expected);
  case Fault::invalid_length:
    return fmt::format("invalid length {}, expected {}", e.length, e.expected);
  case Fault::missing_field:
    return fmt::format("missing field `{}`", e.field);
  case Fault::duplicate_field:
    return fmt::format("duplicate field `{}`", e.field);
  case Fault::recursion_limit:
    return "recursion limit exceeded";
  case Fault::syntax:
    break;
  }
  if (e.due == Due::end) {
    return "trailing characters";
  }
  if (is_number_fault(e.syntax)) {
    return "invalid number";
  }
  switch (e.syntax) {
  case Syntax::number_out_of_range:
    return "number out of range";
  case Syntax::unterminated_string:
    return "EOF while parsing a string";
  case Syntax::control_character:
    return "control character (\\u0000-\\u001F) found while parsing a string";
  case Syntax::invalid_utf8:
    return "invalid UTF-8 in string";
  case Syntax::invalid_escape_character:
  case Syntax::short_unicode_escape:
    return "invalid escape";
  case Syntax::lone_leading_surrogate:
    return "lone leading surrogate in hex escape";
  case Syntax::lone_trailing_surrogate:
    return "lone trailing surrogate in hex escape";
  default:
    break;
  }
  // A token that does not fit, named for what was due; the end of the text (or a NUL byte) as
  // the end of what was open.
  const bool eof = e.syntax == Syntax::end_of_input;
  switch (e.due) {
  case Due::key:
    return eof ? "EOF while parsing an object" : "key must be a string";
  case Due::colon:
    return eof ? "EOF while parsing an object" : "expected `:`";
  case Due::comma_or_brace:
    return eof ? "EOF while parsing an object" : "expected `,` or `}`";
  case Due::comma_or_bracket:
    return eof ? "EOF while parsing a list" : "expected `,` or `]`";
  default:
    return eof ? "EOF while parsing a value" : "expected value";
  }
}

std::string position_text(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  const std::string_view before = text.substr(0, offset);
  const auto line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
  const std::size_t last_lf = before.rfind('\n');
  const std::size_t column = last_lf == std::string_view::npos ? offset : offset - last_lf - 1;
  return fmt::format(" at line {} column {}", line, column);
}

namespace detail {

tl::expected<void, ReadError> read_text(std::string_view text, const RecordType* type, void* into,
                                        const Rules& rules) {
  // nlohmann skips a byte-order mark by itself; here it is a stray character.
  if (rules.strict_ends && text.starts_with(k_bom)) {
    ReadError e;
    e.syntax = Syntax::byte_order_mark;
    e.offset = 1;
    return tl::unexpected(std::move(e));
  }
  const char* cursor = text.data();
  Reader reader(text, &cursor, type != nullptr ? Slot{Kind::record, into, type} : Slot{}, rules);
  if (!json::sax_parse(TrackingIterator(text.data(), &cursor),
                       TrackingIterator(text.data() + text.size(), &cursor), &reader,
                       json::input_format_t::json, /*strict=*/true, /*ignore_comments=*/false)) {
    return tl::unexpected(reader.take_error());
  }
  // nlohmann's lexer takes a NUL byte for the end of the input. Inside a string or where a
  // token is due it is refused already, so one that is left can only follow the whole value.
  if (const std::size_t nul = text.find('\0'); rules.strict_ends && nul != std::string_view::npos) {
    ReadError e;
    e.due = Due::end;
    e.offset = nul + 1;
    return tl::unexpected(std::move(e));
  }
  return {};
}

tl::expected<void, ReadError> read_value(const nlohmann::json& value, const RecordType& type,
                                         void* into) {
  // The walk never descends into what is dropped, so records bound its depth; the rule is
  // there only to keep the reader's own stack bounded for values handed to a sink.
  const Rules rules{128};
  Reader reader({}, nullptr, Slot{Kind::record, into, &type}, rules);
  if (!walk(reader, value)) {
    return tl::unexpected(reader.take_error());
  }
  return {};
}

} // namespace detail
} // namespace strict_json
