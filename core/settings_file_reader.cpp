// The strict readers of config.json and of ZelvoConnect's file. They run on nlohmann's SAX
// interface so that a duplicate key, a wrong type or a null is caught where it stands, with its
// position, instead of being lost in a parsed tree.
#include "core/settings_file_reader.hpp"

#include "common/json_reading.hpp"
#include "common/json_writer.hpp"
#include "platform/protect.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <iterator>
#include <optional>
#include <type_traits>
#include <variant>

namespace {

using json = nlohmann::json;

// Deep nesting is never a real file; bounding it keeps hostile input from growing our stack of
// frames without end (serde_json gives up at the same depth).
constexpr std::size_t k_max_depth = 128;

constexpr std::string_view k_bom = "\xEF\xBB\xBF";

struct Skip {};
using Record = std::variant<OwnFile*, ConnectionFile*, MssqlConfig*, ZelvoConnectFile*>;
// Where the value that begins next goes.
using Slot =
    std::variant<Skip, std::string*, std::uint16_t*, bool*, std::vector<ConnectionFile>*, Record>;

template <typename R> struct Fields;

template <> struct Fields<OwnFile> {
  static constexpr std::string_view k_record = "struct OwnFile";
  static constexpr std::array<std::string_view, 6> k_names = {
      "connections", "mssql", "api_base_url", "allow_writes", "audit_log", "cloud_access"};
  static Slot slot(OwnFile& r, std::size_t i) {
    switch (i) {
    case 0:
      return &r.connections;
    case 1:
      return Record{&r.mssql};
    case 2:
      return &r.api_base_url;
    case 3:
      return &r.allow_writes;
    case 4:
      return &r.audit_log;
    default:
      return &r.cloud_access;
    }
  }
  static OwnFile fresh() { return OwnFile{}; }
};

template <> struct Fields<ConnectionFile> {
  static constexpr std::string_view k_record = "struct ConnectionFile";
  static constexpr std::array<std::string_view, 2> k_names = {"name", "mssql"};
  static Slot slot(ConnectionFile& r, std::size_t i) {
    if (i == 0) {
      return &r.name;
    }
    return Record{&r.mssql};
  }
  static ConnectionFile fresh() { return ConnectionFile{}; }
};

template <> struct Fields<MssqlConfig> {
  static constexpr std::string_view k_record = "struct MssqlConfig";
  static constexpr std::array<std::string_view, 6> k_names = {"host",     "port",     "database",
                                                              "username", "password", "instance"};
  static Slot slot(MssqlConfig& r, std::size_t i) {
    switch (i) {
    case 0:
      return &r.host;
    case 1:
      return &r.port;
    case 2:
      return &r.database;
    case 3:
      return &r.username;
    case 4:
      return &r.password;
    default:
      return &r.instance;
    }
  }
  // An object without `port` means the standard port; only a missing object as a whole means 0.
  static MssqlConfig fresh() {
    MssqlConfig settings;
    settings.port = 1433;
    return settings;
  }
};

template <> struct Fields<ZelvoConnectFile> {
  static constexpr std::string_view k_record = "struct ZelvoConnectFile";
  static constexpr std::array<std::string_view, 6> k_names = {"mssql_host",     "mssql_port",
                                                              "mssql_database", "mssql_username",
                                                              "mssql_password", "mssql_instance"};
  static Slot slot(ZelvoConnectFile& r, std::size_t i) {
    switch (i) {
    case 0:
      return &r.mssql_host;
    case 1:
      return &r.mssql_port;
    case 2:
      return &r.mssql_database;
    case 3:
      return &r.mssql_username;
    case 4:
      return &r.mssql_password;
    default:
      return &r.mssql_instance;
    }
  }
  static ZelvoConnectFile fresh() { return ZelvoConnectFile{}; }
};

template <typename F> auto with_fields(const Record& record, F&& f) {
  return std::visit(
      [&](auto* target) {
        using R = std::remove_pointer_t<decltype(target)>;
        return f(*target, Fields<R>{});
      },
      record);
}

std::size_t field_count(const Record& record) {
  return with_fields(record, [](auto&, auto fields) { return fields.k_names.size(); });
}

std::optional<std::size_t> field_index(const Record& record, std::string_view key) {
  return with_fields(record, [&](auto&, auto fields) -> std::optional<std::size_t> {
    for (std::size_t i = 0; i < fields.k_names.size(); ++i) {
      if (fields.k_names[i] == key) {
        return i;
      }
    }
    return std::nullopt;
  });
}

Slot field_slot(const Record& record, std::size_t i) {
  return with_fields(record, [&](auto& target, auto fields) { return fields.slot(target, i); });
}

void reset(const Record& record) {
  with_fields(record, [](auto& target, auto fields) { target = fields.fresh(); });
}

// What a slot takes, in the words of serde's messages ("expected u16", "expected a boolean").
std::string expected_of(const Slot& slot) {
  struct Describe {
    std::string operator()(Skip) const { return "any value"; }
    std::string operator()(std::string*) const { return "a string"; }
    std::string operator()(std::uint16_t*) const { return "u16"; }
    std::string operator()(bool*) const { return "a boolean"; }
    std::string operator()(std::vector<ConnectionFile>*) const { return "a sequence"; }
    std::string operator()(const Record& r) const {
      return std::string(with_fields(r, [](auto&, auto fields) { return fields.k_record; }));
    }
  };
  return std::visit(Describe{}, slot);
}

bool follows_comma(std::string_view text, std::size_t token_end) {
  // `token_end` is just past the closing bracket; look before the bracket.
  std::size_t i = token_end >= 1 ? token_end - 1 : 0;
  while (i > 0) {
    --i;
    const char c = text[i];
    if (c == ',') {
      return true;
    }
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') {
      return false;
    }
  }
  return false;
}

// nlohmann describes a syntax error as "... while parsing <context> - <problem>[; last read:
// '<text>'][; expected <token>]". Only its fixed parts are used: the text it last read may be a
// piece of a password, and this description ends up on stderr.
std::string describe_syntax_error(std::string_view text, std::size_t position,
                                  const json::exception& ex) {
  if (ex.id == 406) {
    return "number out of range";
  }
  const std::string_view what = ex.what();
  std::string_view context;
  std::string_view problem;
  if (const auto p = what.find("while parsing "); p != std::string_view::npos) {
    const std::string_view rest = what.substr(p + std::string_view("while parsing ").size());
    const auto dash = rest.find(" - ");
    if (dash != std::string_view::npos) {
      context = rest.substr(0, dash);
      problem = rest.substr(dash + 3);
    }
  }
  if (context == "value" && what.ends_with("; expected end of input")) {
    return "trailing characters";
  }
  // The lexer counts a read of the end of input as one more character.
  if (position > text.size()) {
    if (problem.starts_with("invalid string")) {
      return "EOF while parsing a string";
    }
    if (context == "array") {
      return "EOF while parsing a list";
    }
    if (context.starts_with("object")) {
      return "EOF while parsing an object";
    }
    return "EOF while parsing a value";
  }
  if (context == "object key" &&
      (problem.starts_with("unexpected ") || problem.starts_with("invalid literal"))) {
    return problem.starts_with("unexpected '}'") ? "trailing comma" : "key must be a string";
  }
  if (problem.starts_with("unexpected ")) {
    if (context == "object separator") {
      return "expected `:`";
    }
    if (context == "object") {
      return "expected `,` or `}`";
    }
    if (context == "array") {
      return "expected `,` or `]`";
    }
    if (problem.starts_with("unexpected ']'") && follows_comma(text, position)) {
      return "trailing comma";
    }
    return "expected value";
  }
  if (problem.starts_with("invalid literal")) {
    return "expected value";
  }
  if (const auto cut = problem.find("; last read: '"); cut != std::string_view::npos) {
    return std::string(problem.substr(0, cut)); // the lexer's own fixed description
  }
  return "invalid JSON";
}

struct Frame {
  enum class Form { object, array, list, skip };
  Form form = Form::skip;
  Record record{};                             // object and array forms
  std::vector<ConnectionFile>* list = nullptr; // list form
  std::size_t elements = 0;                    // array form: elements so far, extra ones included
  std::uint32_t seen = 0;                      // object form: one bit per field already read
  Slot pending = Skip{};                       // object form: slot of the value after the last key
};

// The SAX handler: each event either fills the slot that the enclosing record has ready for it
// or stops the whole reading with a description.
class SettingsFileReader {
public:
  SettingsFileReader(std::string_view text, const char** cursor, Record root)
      : m_text(text), m_cursor(cursor), m_root(root) {}

  const std::string& error() const { return m_error; }

  bool null() {
    const Slot slot = take_slot();
    return is_skip(slot) || wrong_type(slot, "null", consumed());
  }
  bool boolean(bool value) {
    const Slot slot = take_slot();
    if (auto* target = std::get_if<bool*>(&slot)) {
      **target = value;
      return true;
    }
    return is_skip(slot) || wrong_type(slot, fmt::format("boolean `{}`", value), consumed());
  }
  bool number_unsigned(json::number_unsigned_t value) {
    return integer(value <= 65535 ? std::optional<std::uint16_t>(value) : std::nullopt,
                   fmt::format("integer `{}`", value));
  }
  bool number_integer(json::number_integer_t value) {
    // Only texts with a minus sign arrive here; "-0" is still the integer 0.
    return integer(value >= 0 && value <= 65535 ? std::optional<std::uint16_t>(value)
                                                : std::nullopt,
                   fmt::format("integer `{}`", value));
  }
  bool number_float(json::number_float_t, const json::string_t& raw) {
    const Slot slot = take_slot();
    return is_skip(slot) ||
           wrong_type(slot, fmt::format("floating point `{}`", raw), after_number());
  }
  bool string(json::string_t& value) {
    const Slot slot = take_slot();
    if (auto* target = std::get_if<std::string*>(&slot)) {
      **target = std::move(value);
      return true;
    }
    return is_skip(slot) || wrong_type(slot, "string " + json_writer::quote(value), consumed());
  }
  bool binary(json::binary_t&) { return fail_at("unexpected binary value", consumed()); }
  bool start_object(std::size_t) { return open(Bracket::object); }
  bool start_array(std::size_t) { return open(Bracket::array); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(json::string_t& name) {
    Frame& top = m_stack.back(); // nlohmann reports keys only inside an object
    if (top.form != Frame::Form::object) {
      return true;
    }
    const auto index = field_index(top.record, name);
    if (!index) {
      top.pending = Skip{};
      return true;
    }
    const std::uint32_t bit = 1u << *index;
    if ((top.seen & bit) != 0) {
      return fail_at(fmt::format("duplicate field `{}`", name), consumed());
    }
    top.seen |= bit;
    top.pending = field_slot(top.record, *index);
    return true;
  }

  bool parse_error(std::size_t position, const std::string&, const json::exception& ex) {
    m_error =
        describe_syntax_error(m_text, position, ex) + json_reading::position_suffix(m_text, position);
    return false;
  }

private:
  enum class Bracket { object, array };

  static bool is_skip(const Slot& slot) { return std::holds_alternative<Skip>(slot); }

  Slot take_slot() {
    if (m_stack.empty()) {
      return m_root;
    }
    Frame& top = m_stack.back();
    switch (top.form) {
    case Frame::Form::object: {
      Slot slot = top.pending;
      top.pending = Skip{};
      return slot;
    }
    case Frame::Form::array: {
      const std::size_t i = top.elements++;
      if (i < field_count(top.record)) {
        return field_slot(top.record, i);
      }
      return Skip{}; // counted, and refused with the full length at the closing bracket
    }
    case Frame::Form::list:
      // The previous element's frames are gone by now, so growing the vector is safe.
      top.list->emplace_back();
      return Record{&top.list->back()};
    case Frame::Form::skip:
      break;
    }
    return Skip{};
  }

  bool open(Bracket bracket) {
    const Slot slot = take_slot();
    if (m_stack.size() >= k_max_depth) {
      return fail_at("recursion limit exceeded", consumed());
    }
    Frame frame;
    if (const auto* record = std::get_if<Record>(&slot)) {
      reset(*record);
      frame.form = bracket == Bracket::object ? Frame::Form::object : Frame::Form::array;
      frame.record = *record;
    } else if (const auto* list = std::get_if<std::vector<ConnectionFile>*>(&slot);
               list != nullptr && bracket == Bracket::array) {
      (*list)->clear();
      frame.form = Frame::Form::list;
      frame.list = *list;
    } else if (!is_skip(slot)) {
      return wrong_type(slot, bracket == Bracket::object ? "map" : "sequence", consumed());
    }
    m_stack.push_back(frame);
    return true;
  }

  bool close() {
    const Frame frame = m_stack.back();
    m_stack.pop_back();
    if (frame.form == Frame::Form::array && frame.elements > field_count(frame.record)) {
      return fail_at(
          fmt::format("invalid length {}, expected fewer elements in array", frame.elements),
          consumed());
    }
    return true;
  }

  bool integer(std::optional<std::uint16_t> port, const std::string& found) {
    const Slot slot = take_slot();
    if (auto* target = std::get_if<std::uint16_t*>(&slot)) {
      if (port) {
        **target = *port;
        return true;
      }
      return fail_at(fmt::format("invalid value: {}, expected u16", found), after_number());
    }
    return is_skip(slot) || wrong_type(slot, found, after_number());
  }

  bool wrong_type(const Slot& slot, const std::string& found, std::size_t at) {
    return fail_at(fmt::format("invalid type: {}, expected {}", found, expected_of(slot)), at);
  }

  bool fail_at(const std::string& what, std::size_t at) {
    m_error = what + json_reading::position_suffix(m_text, at);
    return false;
  }

  std::size_t consumed() const { return static_cast<std::size_t>(*m_cursor - m_text.data()); }

  // The lexer reads one character past a number to see where it ends.
  std::size_t after_number() const {
    std::size_t at = consumed();
    if (at > 0 && (m_text[at - 1] < '0' || m_text[at - 1] > '9')) {
      --at;
    }
    return at;
  }

  std::string_view m_text;
  const char** m_cursor;
  Record m_root;
  std::vector<Frame> m_stack;
  std::string m_error;
};

template <typename R> Result<R> read_record(std::string_view text) {
  if (text.starts_with(k_bom)) {
    // Editors hide it, so say what it is rather than "expected value".
    return fail("unexpected byte order mark (U+FEFF) at line 1 column 1");
  }
  R result{};
  const char* cursor = text.data();
  SettingsFileReader reader(text, &cursor, Record{&result});
  bool ok = false;
  try {
    ok = json::sax_parse(json_reading::TrackingIterator(text.data(), &cursor),
                         json_reading::TrackingIterator(text.data() + text.size(), &cursor), &reader,
                         json::input_format_t::json, /*strict=*/true, /*ignore_comments=*/false);
  } catch (const std::exception& e) {
    return fail(fmt::format("reading stopped: {}", e.what()));
  }
  if (!ok) {
    return fail(reader.error().empty() ? std::string("invalid JSON") : reader.error());
  }
  // nlohmann's lexer takes a NUL byte for the end of input. Inside a string or a value it is
  // refused already, so one that is left can only follow the complete value.
  if (const auto nul = text.find('\0'); nul != std::string_view::npos) {
    return fail("trailing characters" + json_reading::position_suffix(text, nul + 1));
  }
  return result;
}

// A password that this user's key opens is the plain password; a protected one that cannot be
// opened (another account or machine, a damaged value) reads as empty, never as its ciphertext.
void reveal_password(std::string& stored) {
  if (auto plain = platform::unprotect_secret(stored)) {
    stored = std::move(*plain);
  } else if (platform::looks_protected(stored)) {
    stored.clear();
  }
}

} // namespace

Result<OwnFile> parse_own_file(std::string_view text) {
  auto own = read_record<OwnFile>(text);
  if (!own) {
    return own;
  }
  reveal_password(own->mssql.password);
  for (auto& entry : own->connections) {
    reveal_password(entry.mssql.password);
  }
  return own;
}

Result<ZelvoConnectFile> parse_zelvo_connect_file(std::string_view text) {
  return read_record<ZelvoConnectFile>(text);
}
