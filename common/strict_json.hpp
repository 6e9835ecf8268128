#pragma once
// Strict JSON read into records. A record is described once, as a table of its fields; one
// reader applies the rules that every strict reader of the program shares: values of the
// declared types only, a known key at most once, unknown keys skipped with their value, a
// record also read from an array of its field values where its table allows that, a bound on
// nesting, nothing but white space after the value, no byte-order mark and no NUL byte (Rules
// says what a reader may change). It reads a text, on nlohmann's SAX parser, or a parsed value.
//
// A failure is a ReadError: what was wrong, where in the text and where in the records. A
// syntax error is told from where the reader stood and the input there, never from the
// parser's own description. describe() words it the way serde-style readers do ("missing
// field `method`"); a reader may word some faults its own way.
#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace strict_json {

// Takes the events of a value that a field hands on whole (see AnyValue), in text order.
class ValueSink {
public:
  virtual ~ValueSink() = default;
  virtual void scalar(nlohmann::json value) = 0;
  virtual void key(std::string& key) = 0;
  virtual void open(bool array) = 0;
  virtual void close() = 0;
};

// A field that takes any JSON value. Its events go to `sink`; without one the value is read
// (it must still be well-formed) and nothing of it is built. The caller sets the sink before
// reading; reading never changes it.
struct AnyValue {
  ValueSink* sink = nullptr;
};

// When a field's key, or its element in the array form, may be left out.
enum class Presence {
  defaulted, // anywhere: the field then keeps its default
  optional,  // from an object (the field keeps its default), but an array must still hold it
  required,  // never
};

enum class ArrayForm { read, refused };

// What a field holds; field<>() takes it from the member's type.
enum class Kind : unsigned char {
  text,            // std::string: a JSON string
  optional_text,   // std::optional<std::string>: a string, or null for none
  u16,             // std::uint16_t: an integer from 0 to 65535
  boolean,         // bool: true or false
  any,             // AnyValue
  record,          // a record with a table of its own
  optional_record, // std::optional of one: the record, or null for none
  list,            // std::vector of them: an array of such records
};

struct RecordType;

// One row of a record's table. Made with field<&Record::member>(…).
struct Field {
  std::string_view name;
  Kind kind;
  void* (*member)(void* record); // the member inside a record of the table's type
  const RecordType* nested;      // for the record kinds: the table of the records it holds
  // A switch's or port's value when the key is absent; without one the member keeps the value
  // its type initialises it with.
  std::variant<std::monostate, bool, std::uint16_t> default_value;
  Presence presence;
};

// A record's table, without its type; see Record.
struct RecordType {
  std::string_view name; // how a wrong value names what was expected: "struct MssqlConfig"
  std::span<const Field> fields;
  ArrayForm array_form;
  // What the reader needs to do with records of this type that it cannot do through void*.
  void* (*append)(void* list);      // onto a std::vector of them; returns the new element
  void* (*emplace)(void* optional); // into a std::optional of one; returns the record
};

namespace detail {
template <typename R> void* append(void* list) {
  return &static_cast<std::vector<R>*>(list)->emplace_back();
}
template <typename R> void* emplace(void* optional) {
  return &static_cast<std::optional<R>*>(optional)->emplace();
}
} // namespace detail

// The table of the record type R: its name in messages, its fields in declaration order (which
// is also the order of the array form), and whether the array form is read.
template <typename R> struct Record : RecordType {
  constexpr Record(std::string_view record_name, std::span<const Field> record_fields,
                   ArrayForm form = ArrayForm::read)
      : RecordType{record_name, record_fields, form, &detail::append<R>, &detail::emplace<R>} {
    if (record_fields.size() > 64) {
      throw "the reader keeps one bit per field in 64 bits"; // stops a constant evaluation
    }
  }
};

namespace detail {
template <typename M> struct Member;
template <typename R, typename T> struct Member<T R::*> {
  using record = R;
  using type = T;
};
template <auto M> using member_type = typename Member<decltype(M)>::type;

template <auto M> void* address(void* record) {
  return &(static_cast<typename Member<decltype(M)>::record*>(record)->*M);
}

template <typename T> constexpr Kind plain_kind() {
  if constexpr (std::is_same_v<T, std::string>) {
    return Kind::text;
  } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
    return Kind::optional_text;
  } else if constexpr (std::is_same_v<T, std::uint16_t>) {
    return Kind::u16;
  } else if constexpr (std::is_same_v<T, bool>) {
    return Kind::boolean;
  } else {
    static_assert(std::is_same_v<T, AnyValue>,
                  "a member holding records is described with the records' table");
    return Kind::any;
  }
}

template <typename T, typename R> constexpr Kind record_kind() {
  if constexpr (std::is_same_v<T, R>) {
    return Kind::record;
  } else if constexpr (std::is_same_v<T, std::optional<R>>) {
    return Kind::optional_record;
  } else {
    static_assert(std::is_same_v<T, std::vector<R>>, "the table describes another record type");
    return Kind::list;
  }
}
} // namespace detail

// A field of text, switch, port or any value.
template <auto M>
constexpr Field field(std::string_view name, Presence presence = Presence::defaulted) {
  return Field{name,
               detail::plain_kind<detail::member_type<M>>(),
               &detail::address<M>,
               nullptr,
               std::monostate{},
               presence};
}

// A switch or port that may be left out, with the value it then takes.
template <auto M>
constexpr Field field(std::string_view name, detail::member_type<M> default_value) {
  using T = detail::member_type<M>;
  static_assert(std::is_same_v<T, bool> || std::is_same_v<T, std::uint16_t>,
                "only switches and ports take a default of their own");
  return Field{name,    detail::plain_kind<T>(), &detail::address<M>,
               nullptr, default_value,           Presence::defaulted};
}

// A field holding a record, an optional record or a list of records of the table `type`.
template <auto M, typename R>
constexpr Field field(std::string_view name, const Record<R>& type,
                      Presence presence = Presence::defaulted) {
  return Field{name,
               detail::record_kind<detail::member_type<M>, R>(),
               &detail::address<M>,
               &type,
               std::monostate{},
               presence};
}

// Where a wrong scalar value is said to be: at its last character (serde's habit), or where the
// parser stood when it handed the value over, which after a number is one character further,
// because the parser reads past a number to find its end. Other faults are where the parser
// stood.
enum class ValuePosition { last_character, parser_position };

struct Rules {
  std::size_t max_depth; // arrays and objects nested in one another, the outermost included
  ValuePosition value_position = ValuePosition::last_character;
  // An array form with elements beyond its fields is refused at the first extra one, rather
  // than at its end with the full length.
  bool stop_at_extra_element = false;
  // Every object's keys, also those of values no field takes, must differ.
  bool unique_keys_everywhere = false;
  // A byte-order mark and what follows a NUL byte are refused; otherwise the parser's own
  // habit holds: it skips the mark and takes a NUL byte for the end of the text.
  bool strict_ends = true;
};

enum class Fault {
  syntax,          // not JSON, or not only one JSON value
  invalid_type,    // a value of another JSON type than the field takes
  invalid_value,   // of the type, but out of the field's range
  invalid_length,  // the array form with too few or too many elements
  missing_field,   // a required key or element left out
  duplicate_field, // a known key given twice in one object
  recursion_limit, // nested deeper than Rules::max_depth
};

// What the parser wanted where a syntax error stopped it.
enum class Due { value, key, colon, comma_or_brace, comma_or_bracket, end };

// What stood there instead, decided from where the parser stood and the input there.
enum class Syntax {
  end_of_input,        // the text ended, or a NUL byte stood outside a string
  close_brace,         // a well-formed token that does not fit: `}`
  close_bracket,       // … `]`
  other_token,         // … any other
  invalid_literal,     // a word that is no true, false or null, or a byte that begins no token
  number_out_of_range, // a number beyond a double where a value was due
  digit_after_minus,   // a number cut short: "-", "1.", "1e", "1e+"
  digit_after_point,
  digit_after_exponent,
  digit_after_exponent_sign,
  unterminated_string,      // the text ended inside a string
  control_character,        // U+0000..U+001F written as it is inside a string
  invalid_utf8,             // a byte sequence that is no UTF-8 inside a string
  invalid_escape_character, // a backslash before a character that starts no escape
  short_unicode_escape,     // \u before fewer than 4 hex digits
  lone_leading_surrogate,   // \uD800..\uDBFF not followed by \uDC00..\uDFFF
  lone_trailing_surrogate,  // \uDC00..\uDFFF without one before it
  byte_order_mark,          // the text begins with one
  invalid_byte_order_mark,  // … with a byte that begins only one, and no more of it
};

bool is_string_fault(Syntax syntax);
bool is_number_fault(Syntax syntax);

// One step on the way from the outermost record to the fault: a field's key, or, where the key
// is empty, an element's index.
struct PathStep {
  std::string_view key;
  std::size_t index = 0;
};

struct ReadError {
  Fault fault = Fault::syntax;
  // Fault::syntax: what was wrong and where the parser stood
  Syntax syntax = Syntax::end_of_input;
  Due due = Due::value;
  bool at_end = false;         // the parser had read past the last byte
  bool after_comma = false;    // a comma came last
  unsigned char character = 0; // Syntax::control_character: the character
  // invalid type or value: the value found (an empty array or object for a container), and a
  // number as it was written
  nlohmann::json found;
  std::string written;
  std::string expected;       // invalid type, value or length: what the place takes
  std::size_t length = 0;     // invalid length: the number of elements, as serde counts them
  std::string field;          // missing or duplicate field: its key
  std::vector<PathStep> path; // to the value at fault, or to the record a field is missing from
  // Bytes of the text read when the fault was seen; npos when a value was read.
  std::size_t offset = std::string_view::npos;
  // Fault::syntax from the parser: its own description, in its words. Nothing here depends on it.
  std::string parser_text;
};

// The found value as serde's messages name it: "null", "boolean `true`", "integer `5`",
// "floating point `1.5`" (shortest form), "string \"x\"" (escaped), "sequence", "map".
std::string describe_found(const nlohmann::json& found);

// The fault in the words of serde's messages, without its position: "missing field `method`",
// "invalid type: integer `5`, expected a string", "EOF while parsing a string". `found` words
// a wrong value; the first form takes describe_found().
std::string describe(const ReadError& error);
std::string describe(const ReadError& error, std::string_view found);

// " at line {} column {}" for the byte before `offset` (the last one read); lines count from 1.
std::string position_text(std::string_view text, std::size_t offset);

// A string in double quotes with \0 \t \r \n \" \\ and the other control characters (C0, DEL
// and C1) escaped, the latter as \u{hex}; everything else as it is.
std::string debug_quoted(std::string_view s);

namespace detail {
tl::expected<void, ReadError> read_text(std::string_view text, const RecordType* type, void* into,
                                        const Rules& rules);
tl::expected<void, ReadError> read_value(const nlohmann::json& value, const RecordType& type,
                                         void* into);
} // namespace detail

// Reads `text`, which must be exactly one JSON value (RFC 8259), as a record of `type` into
// `into`, which is as its type initialises it. On failure `into` holds a part of what was read
// and must not be used.
template <typename R>
[[nodiscard]] tl::expected<void, ReadError> read_text(std::string_view text, const Record<R>& type,
                                                      R& into, const Rules& rules) {
  return detail::read_text(text, &type, &into, rules);
}

// Only the rules, for a text whose records are read afterwards: any one JSON value.
[[nodiscard]] inline tl::expected<void, ReadError> check_text(std::string_view text,
                                                              const Rules& rules) {
  return detail::read_text(text, nullptr, nullptr, rules);
}

// The same for a value parsed before: its objects visit their keys in ascending order, and
// errors carry no offset.
template <typename R>
[[nodiscard]] tl::expected<void, ReadError> read_value(const nlohmann::json& value,
                                                       const Record<R>& type, R& into) {
  return detail::read_value(value, type, &into);
}

} // namespace strict_json
