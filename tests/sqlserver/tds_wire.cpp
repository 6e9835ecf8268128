/*
 * Encodes and decodes the TDS wire format the sample SQL Server speaks. WireWriter and WireReader
 * handle little- and big-endian integers and length-prefixed UTF-16 strings. The parse_* functions
 * run a WireReader over PRELOGIN, LOGIN7, SQL batch and RPC payloads, and the put_* functions
 * append response tokens to a WireWriter. Text is UTF-8 inside the program and UTF-16LE or
 * Windows-1252 on the wire, converted through ICU with one cp1252 converter per thread. A
 * WireReader keeps a failure flag: after a short read every later read yields zero or empty, so
 * parsers can read several fields and check ok() once.
 */
#include "tests/sqlserver/tds_wire.hpp"

#include <unicode/ucnv.h>
#include <unicode/unistr.h>

#include <cstring>
#include <memory>

namespace sample_sql::tds {

namespace {

// Lets unique_ptr close the ICU converter with ucnv_close when the thread-local owner is destroyed
// at thread exit.
struct ConverterCloser {
  void operator()(UConverter* c) const { ucnv_close(c); }
};
using Converter = std::unique_ptr<UConverter, ConverterCloser>;

// ICU converters are not thread-safe; each connection thread gets its own.
UConverter* cp1252_converter() {
  // The lambda runs once per thread, on the first call. If ucnv_open fails, the stored pointer is
  // null, and utf8_to_cp1252 and cp1252_to_utf8 test for that.
  thread_local Converter conv = [] {
    UErrorCode status = U_ZERO_ERROR;
    Converter c(ucnv_open("windows-1252", &status));
    if (c) {
      // Resets status so a warning left by ucnv_open does not mix with the outcome of
      // ucnv_setSubstChars.
      status = U_ZERO_ERROR;
      ucnv_setSubstChars(c.get(), "?", 1, &status); // what SQL Server puts for unmappable text
    }
    return c;
  }();
  return conv.get();
}

// ICU turns ill-formed UTF-8 into U+FFFD rather than failing. The input size is narrowed to
// int32_t.
std::u16string to_u16(std::string_view utf8) {
  const icu::UnicodeString s = icu::UnicodeString::fromUTF8(
      icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
  return std::u16string(s.getBuffer(), static_cast<std::size_t>(s.length()));
}

// Reads `chars` UTF-16 code units at `offset` of a LOGIN7 payload.
std::optional<std::string> login_string(std::string_view payload, uint16_t offset, uint16_t chars) {
  // chars counts UTF-16 units, so the byte count is twice that. offset is checked first, so
  // payload.size() - offset cannot wrap. Example: payload 100 bytes, offset 90, chars 6 → 12 bytes
  // > 10 → nullopt.
  const std::size_t bytes = std::size_t{chars} * 2;
  if (offset > payload.size() || bytes > payload.size() - offset) {
    return std::nullopt;
  }
  return std::string(payload.substr(offset, bytes));
}

// Undoes the LOGIN7 password encoding byte by byte: XOR with 0xA5, then swap the nibbles. Example:
// 0xB3 ^ 0xA5 = 0x16, swapped → 0x61.
std::string decode_password(std::string obfuscated) {
  for (char& c : obfuscated) {
    auto b = static_cast<uint8_t>(static_cast<uint8_t>(c) ^ 0xA5);
    c = static_cast<char>(static_cast<uint8_t>((b << 4) | (b >> 4)));
  }
  return obfuscated;
}

// ALL_HEADERS: a total length that counts itself, then the headers we have no use for.
bool skip_all_headers(WireReader& r) {
  // total includes its own 4 bytes, so total < 4 is rejected before total - 4 could wrap. Example:
  // total 22 → skip 18, and pos must end at start + 22.
  const std::size_t start = r.pos();
  const uint32_t total = r.u32();
  if (!r.ok() || total < 4 || total - 4 > r.left()) {
    return false;
  }
  r.skip(total - 4);
  return r.ok() && r.pos() == start + total;
}

RequestError malformed_rpc() {
  return {8009, "The incoming tabular data stream (TDS) remote procedure call (RPC) protocol "
                "stream is incorrect."};
}

// A PLP value: total length (all ones: NULL), then chunks up to a zero-length one.
std::optional<std::string> read_plp(WireReader& r, bool& is_null) {
  // Only the all-ones total is used, to mark NULL. For any other total, the chunk lengths alone
  // decide how much is read.
  const uint64_t total = r.u64();
  if (!r.ok()) {
    return std::nullopt;
  }
  is_null = total == ~uint64_t{0};
  std::string out;
  if (is_null) {
    return out;
  }
  // Ends on a zero-length chunk, or with nullopt once a short read fails the reader.
  for (;;) {
    const uint32_t chunk = r.u32();
    if (!r.ok()) {
      return std::nullopt;
    }
    if (chunk == 0) {
      return out;
    }
    const std::string_view part = r.take(chunk);
    if (!r.ok()) {
      return std::nullopt;
    }
    out.append(part);
  }
}

} // namespace

// Low byte first; u32 and u64 build on this, so 0x12345678 goes out as 78 56 34 12.
void WireWriter::u16(uint16_t v) {
  u8(static_cast<uint8_t>(v));
  u8(static_cast<uint8_t>(v >> 8));
}
// Big-endian form, used for PRELOGIN offsets and the LOGINACK version.
void WireWriter::u16_be(uint16_t v) {
  u8(static_cast<uint8_t>(v >> 8));
  u8(static_cast<uint8_t>(v));
}
void WireWriter::u32(uint32_t v) {
  u16(static_cast<uint16_t>(v));
  u16(static_cast<uint16_t>(v >> 16));
}
void WireWriter::u32_be(uint32_t v) {
  u16_be(static_cast<uint16_t>(v >> 16));
  u16_be(static_cast<uint16_t>(v));
}
void WireWriter::u64(uint64_t v) {
  u32(static_cast<uint32_t>(v));
  u32(static_cast<uint32_t>(v >> 32));
}
// The one-byte prefix counts UTF-16 units, not bytes, so text longer than 255 units is cut to 255
// units.
void WireWriter::b_varchar(std::string_view utf8) {
  std::string units = utf8_to_utf16le(utf8);
  if (units.size() > 255 * 2) {
    units.resize(255 * 2);
  }
  u8(static_cast<uint8_t>(units.size() / 2));
  bytes(units);
}
// Same as b_varchar, but the two-byte prefix allows up to 65535 units.
void WireWriter::us_varchar(std::string_view utf8) {
  std::string units = utf8_to_utf16le(utf8);
  if (units.size() > 65535u * 2) {
    units.resize(65535u * 2);
  }
  u16(static_cast<uint16_t>(units.size() / 2));
  bytes(units);
}
// Overwrites two bytes in place, low byte first. Nothing is appended, so pos + 1 must already lie
// inside the buffer.
void WireWriter::set_u16_at(std::size_t pos, uint16_t v) {
  m_bytes[pos] = static_cast<char>(v & 0xFF);
  m_bytes[pos + 1] = static_cast<char>(v >> 8);
}

// Yields 0 after a failed take; the caller learns of the failure only from ok().
uint8_t WireReader::u8() {
  const std::string_view b = take(1);
  return b.empty() ? 0 : static_cast<uint8_t>(b[0]);
}
uint16_t WireReader::u16() {
  const uint16_t lo = u8();
  const uint16_t hi = u8();
  return static_cast<uint16_t>(lo | (hi << 8));
}
uint16_t WireReader::u16_be() {
  const uint16_t hi = u8();
  const uint16_t lo = u8();
  return static_cast<uint16_t>(lo | (hi << 8));
}
uint32_t WireReader::u32() {
  const uint32_t lo = u16();
  const uint32_t hi = u16();
  return lo | (hi << 16);
}
uint64_t WireReader::u64() {
  const uint64_t lo = u32();
  const uint64_t hi = u32();
  return lo | (hi << 32);
}
// A failure sticks: m_ok stays false and the position jumps to the end, so left() is 0. The
// returned view points into the reader's data and lives only as long as that buffer.
std::string_view WireReader::take(std::size_t n) {
  if (!m_ok || n > left()) {
    m_ok = false;
    m_pos = m_data.size();
    return {};
  }
  const std::string_view out = m_data.substr(m_pos, n);
  m_pos += n;
  return out;
}

// Writes each UTF-16 unit low byte first. Example: U+00E9 becomes E9 00.
std::string utf8_to_utf16le(std::string_view utf8) {
  const std::u16string u = to_u16(utf8);
  std::string out;
  out.reserve(u.size() * 2);
  for (const char16_t c : u) {
    out.push_back(static_cast<char>(c & 0xFF));
    out.push_back(static_cast<char>(c >> 8));
  }
  return out;
}

// size / 2 drops an odd trailing byte. Units are reassembled low byte first before ICU converts
// them to UTF-8.
std::string utf16le_to_utf8(std::string_view utf16le) {
  std::u16string u(utf16le.size() / 2, u'\0');
  for (std::size_t i = 0; i < u.size(); ++i) {
    u[i] = static_cast<char16_t>(static_cast<uint8_t>(utf16le[2 * i]) |
                                 (static_cast<uint8_t>(utf16le[2 * i + 1]) << 8));
  }
  std::string out;
  icu::UnicodeString(u.data(), static_cast<int32_t>(u.size())).toUTF8String(out);
  return out;
}

// Counts UTF-16 units, so a character outside the Basic Multilingual Plane counts as 2.
std::size_t utf16_units(std::string_view utf8) {
  return to_u16(utf8).size();
}

// With no converter, the UTF-8 bytes come back unchanged; empty input gives an empty string.
// Characters cp1252 lacks become the "?" set as the substitute. The reset clears state left in
// this thread's shared converter by an earlier call. On an ICU failure, the result is one "?" per
// UTF-16 unit.
std::string utf8_to_cp1252(std::string_view utf8) {
  const std::u16string u = to_u16(utf8);
  UConverter* conv = cp1252_converter();
  if (conv == nullptr || u.empty()) {
    return conv == nullptr ? std::string(utf8) : std::string();
  }
  std::string out(u.size() * 2 + 8, '\0');
  UErrorCode status = U_ZERO_ERROR;
  ucnv_resetFromUnicode(conv);
  const int32_t n = ucnv_fromUChars(conv, out.data(), static_cast<int32_t>(out.size()), u.data(),
                                    static_cast<int32_t>(u.size()), &status);
  if (U_FAILURE(status)) {
    return std::string(u.size(), '?');
  }
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Each cp1252 byte yields one UTF-16 unit, so the buffer of size + 8 is enough. With no converter,
// or on failure, the input bytes come back unchanged.
std::string cp1252_to_utf8(std::string_view cp1252) {
  UConverter* conv = cp1252_converter();
  if (conv == nullptr || cp1252.empty()) {
    return std::string(cp1252);
  }
  std::u16string u(cp1252.size() + 8, u'\0');
  UErrorCode status = U_ZERO_ERROR;
  ucnv_resetToUnicode(conv);
  const int32_t n = ucnv_toUChars(conv, u.data(), static_cast<int32_t>(u.size()), cp1252.data(),
                                  static_cast<int32_t>(cp1252.size()), &status);
  if (U_FAILURE(status)) {
    return std::string(cp1252);
  }
  std::string out;
  icu::UnicodeString(u.data(), n).toUTF8String(out);
  return out;
}

// Reads an option table of token, big-endian offset and length, ending at 0xFF; offsets count from
// the start of the payload. Only encryption (0x01) and instance (0x02) are kept, and other options
// are stepped over. The instance name stops at the first NUL, or takes the whole value if there is
// none. A table without the terminator fails.
Result<Prelogin> parse_prelogin(std::string_view payload) {
  Prelogin out;
  WireReader r(payload);
  for (;;) {
    const uint8_t option = r.u8();
    if (!r.ok()) {
      return fail("PRELOGIN ohne Abschlusszeichen");
    }
    if (option == 0xFF) {
      return out;
    }
    const uint16_t offset = r.u16_be();
    const uint16_t length = r.u16_be();
    if (!r.ok() || offset > payload.size() || length > payload.size() - offset) {
      return fail("PRELOGIN-Option außerhalb des Pakets");
    }
    const std::string_view value = payload.substr(offset, length);
    if (option == 0x01 && length >= 1) {
      out.encryption = static_cast<uint8_t>(value[0]);
    } else if (option == 0x02) {
      const std::size_t end = value.find('\0');
      out.instance = std::string(value.substr(0, end));
    }
  }
}

// Values follow a header of five 5-byte entries plus the terminator, so offsets run 26, 32, 33,
// 34, 34.
std::string prelogin_reply(uint8_t encryption) {
  struct Option {
    uint8_t token;
    std::string value;
  };
  const Option options[] = {
      {0x00, std::string("\x10\x00\x03\xE8\x00\x00", 6)}, // 16.0.1000.0
      {0x01, std::string(1, static_cast<char>(encryption))},
      {0x02, std::string(1, '\0')}, // the instance name is accepted as sent
      {0x03, std::string()},
      {0x04, std::string(1, '\0')}, // no MARS
  };
  WireWriter head;
  std::string data;
  uint16_t offset = static_cast<uint16_t>(std::size(options) * 5 + 1);
  for (const Option& o : options) {
    head.u8(o.token);
    head.u16_be(offset);
    head.u16_be(static_cast<uint16_t>(o.value.size()));
    data += o.value;
    offset = static_cast<uint16_t>(offset + o.value.size());
  }
  head.u8(0xFF);
  return head.buffer() + data;
}

// After the fixed fields come nine offset/length pairs in the order of targets. The sixth slot is
// read but ignored.
Result<Login7> parse_login7(std::string_view payload) {
  WireReader r(payload);
  const uint32_t length = r.u32();
  Login7 out;
  out.tds_version = r.u32();
  out.packet_size = r.u32();
  r.skip(4 + 4 + 4); // client program version, process id, connection id
  r.skip(4);         // option flags 1-3, type flags
  r.skip(4 + 4);     // time zone, LCID
  // One check covers every read of the fixed part. The declared length is only required not to
  // exceed the payload.
  if (!r.ok() || length > payload.size()) {
    return fail("LOGIN7 zu kurz");
  }
  std::string* const targets[] = {&out.host_name, &out.user_name,   &out.password,
                                  &out.app_name,  &out.server_name, nullptr,
                                  &out.library,   &out.language,    &out.database};
  for (std::string* target : targets) {
    const uint16_t offset = r.u16();
    const uint16_t chars = r.u16();
    if (!r.ok()) {
      return fail("LOGIN7 zu kurz");
    }
    if (target == nullptr) {
      continue; // the extension block: not used by SQL logins
    }
    std::optional<std::string> raw = login_string(payload, offset, chars);
    if (!raw) {
      return fail("LOGIN7-Feld außerhalb des Pakets");
    }
    // The password is decoded on the raw bytes, before the UTF-16 conversion.
    if (target == &out.password) {
      *raw = decode_password(std::move(*raw));
    }
    *target = utf16le_to_utf8(*raw);
  }
  return out;
}

// UTF-16LE text needs an even byte count; anything else fails.
Result<std::string> parse_sql_batch(std::string_view payload) {
  WireReader r(payload);
  if (!skip_all_headers(r)) {
    return fail("SQL-Batch ohne gültige ALL_HEADERS");
  }
  const std::string_view text = r.take(r.left());
  if (text.size() % 2 != 0) {
    return fail("SQL-Batch mit ungerader Länge");
  }
  return utf16le_to_utf8(text);
}

tl::expected<RpcRequest, RequestError> parse_rpc(std::string_view payload) {
  WireReader r(payload);
  if (!skip_all_headers(r)) {
    return tl::unexpected(malformed_rpc());
  }
  RpcRequest out;
  const uint16_t name_len = r.u16();
  // A name length of 0xFFFF means the procedure is given by a numeric id instead of a name.
  if (name_len == 0xFFFF) {
    out.proc_id = r.u16();
  } else {
    out.proc_name = utf16le_to_utf8(r.take(std::size_t{name_len} * 2));
  }
  r.skip(2); // option flags
  if (!r.ok()) {
    return tl::unexpected(malformed_rpc());
  }
  int index = 0;
  while (r.left() > 0) {
    ++index;
    // Peeks without consuming; left() > 0 keeps the index in range. A 0x80 or 0xFF byte here
    // starts another call in the same request, which is refused.
    const uint8_t first = static_cast<uint8_t>(r.data()[r.pos()]);
    if (first == 0x80 || first == 0xFF) {
      return tl::unexpected(RequestError{
          8009, "The incoming tabular data stream (TDS) remote procedure call (RPC) protocol "
                "stream is incorrect. This server runs one procedure call per request."});
    }
    RpcParam p;
    // Each parameter is a B_VARCHAR name, a status byte, a type byte, then type-specific data.
    const uint8_t name_chars = r.u8();
    p.name = utf16le_to_utf8(r.take(std::size_t{name_chars} * 2));
    r.skip(1); // status flags (by-reference, default value)
    p.type = r.u8();
    if (!r.ok()) {
      return tl::unexpected(malformed_rpc());
    }
    bool is_text = false, is_unicode = false, plp = false;
    switch (p.type) {
    case 0x1F: // NULL type
      break;
    case 0x30:
    case 0x32:
    case 0x34:
    case 0x38:
    case 0x3A:
    case 0x3B:
    case 0x3C:
    case 0x3D:
    case 0x3E:
    case 0x7A:
    case 0x7F: {
      // Fixed-size types keep their raw little-endian bytes in text. Every case label above is in
      // this table, so exactly one entry matches.
      static const std::pair<uint8_t, std::size_t> k_sizes[] = {
          {0x30, 1}, {0x32, 1}, {0x34, 2}, {0x38, 4}, {0x3A, 4}, {0x3B, 4},
          {0x3C, 8}, {0x3D, 8}, {0x3E, 8}, {0x7A, 4}, {0x7F, 8}};
      for (const auto& [t, n] : k_sizes) {
        if (t == p.type) {
          p.text = std::string(r.take(n));
          p.is_null = false;
        }
      }
      break;
    }
    case 0x24:
    case 0x26:
    case 0x68:
    case 0x6D:
    case 0x6E:
    case 0x6F:
    case 0x28:
    case 0x29:
    case 0x2A:
    case 0x2B:
    case 0x6A:
    case 0x6C: {
      // Nullable numeric and date types: type info is skipped, except for 0x28, which has none.
      // Then a one-byte data length follows, where 0 means NULL.
      if (p.type == 0x6A || p.type == 0x6C) {
        r.skip(3); // length, precision, scale
      } else if (p.type == 0x29 || p.type == 0x2A || p.type == 0x2B) {
        r.skip(1); // scale
      } else if (p.type != 0x28) {
        r.skip(1); // length
      }
      const uint8_t n = r.u8();
      p.is_null = n == 0;
      p.text = std::string(r.take(n));
      break;
    }
    case 0xA5:
    case 0xAD:
    case 0xA7:
    case 0xAF:
    case 0xE7:
    case 0xEF: {
      // A max length of 0xFFFF switches to PLP. Character types carry a 5-byte collation.
      // Otherwise a u16 length follows, where 0xFFFF means NULL.
      const uint16_t max_len = r.u16();
      is_text = p.type == 0xA7 || p.type == 0xAF || p.type == 0xE7 || p.type == 0xEF;
      is_unicode = p.type == 0xE7 || p.type == 0xEF;
      if (is_text) {
        r.skip(5); // collation
      }
      if (max_len == 0xFFFF) {
        plp = true;
        std::optional<std::string> v = read_plp(r, p.is_null);
        if (!v) {
          return tl::unexpected(malformed_rpc());
        }
        p.text = std::move(*v);
      } else {
        const uint16_t n = r.u16();
        p.is_null = n == 0xFFFF;
        if (!p.is_null) {
          p.text = std::string(r.take(n));
        }
      }
      break;
    }
    case 0x22:
    case 0x23:
    case 0x63: {
      // Long types: a 4-byte max length, a collation for 0x23 and 0x63, then a u32 length where
      // all ones means NULL.
      r.skip(4); // maximum length
      is_text = p.type != 0x22;
      is_unicode = p.type == 0x63;
      if (is_text) {
        r.skip(5);
      }
      const uint32_t n = r.u32();
      p.is_null = n == 0xFFFFFFFF;
      if (!p.is_null) {
        p.text = std::string(r.take(n));
      }
      break;
    }
    case 0xF1: {
      // If the schema-present byte is set, the three schema names are skipped by their unit
      // counts. The value follows as PLP and is treated as Unicode text.
      if (r.u8() != 0) { // schema: database, owner (B_VARCHAR), collection (US_VARCHAR)
        r.skip(std::size_t{r.u8()} * 2);
        r.skip(std::size_t{r.u8()} * 2);
        r.skip(std::size_t{r.u16()} * 2);
      }
      std::optional<std::string> v = read_plp(r, p.is_null);
      if (!v) {
        return tl::unexpected(malformed_rpc());
      }
      is_text = is_unicode = true;
      p.text = std::move(*v);
      break;
    }
    default: {
      char hex[8];
      // "0x" plus two hex digits and a NUL fit in 8 bytes. The parameter index in the message is
      // 1-based.
      std::snprintf(hex, sizeof hex, "0x%02X", p.type);
      return tl::unexpected(RequestError{
          8009, "The incoming tabular data stream (TDS) remote procedure call (RPC) protocol "
                "stream is incorrect. Parameter " +
                    std::to_string(index) + " (\"" + p.name + "\"): Data type " + hex +
                    " is unknown."});
    }
    }
    (void)plp;
    // One check after the switch catches a short read in any branch.
    if (!r.ok()) {
      return tl::unexpected(malformed_rpc());
    }
    // Only character types are converted to UTF-8; binary and numeric values stay raw.
    if (is_text && !p.is_null) {
      p.text = is_unicode ? utf16le_to_utf8(p.text) : cp1252_to_utf8(p.text);
    }
    p.is_unicode_text = is_unicode;
    out.params.push_back(std::move(p));
  }
  return out;
}

// Token 0xAA is an error and 0xAB an info message. The body is built separately so its length can
// go before it as a u16.
void put_message(WireWriter& w, bool is_error, const ServerError& e, std::string_view server_name,
                 std::string_view proc_name) {
  WireWriter body;
  body.u32(static_cast<uint32_t>(e.number));
  body.u8(e.state);
  body.u8(e.severity);
  body.us_varchar(e.message);
  body.b_varchar(server_name);
  body.b_varchar(proc_name);
  body.u32(static_cast<uint32_t>(e.line));
  w.u8(is_error ? 0xAA : 0xAB);
  w.u16(static_cast<uint16_t>(body.size()));
  w.bytes(body.buffer());
}

void put_envchange(WireWriter& w, uint8_t type, std::string_view new_value,
                   std::string_view old_value) {
  WireWriter body;
  body.u8(type);
  body.b_varchar(new_value);
  body.b_varchar(old_value);
  w.u8(0xE3);
  w.u16(static_cast<uint16_t>(body.size()));
  w.bytes(body.buffer());
}

// Type 7 carries the collation bytes as the new value and an empty old value. The length counts
// the type byte, the length byte, the collation and the zero old-length byte.
void put_envchange_collation(WireWriter& w) {
  w.u8(0xE3);
  w.u16(static_cast<uint16_t>(1 + 1 + k_collation.size() + 1));
  w.u8(7);
  w.u8(static_cast<uint8_t>(k_collation.size()));
  w.bytes(k_collation.data(), k_collation.size());
  w.u8(0);
}

// The body is the interface byte, the big-endian TDS version, the program name, then major, minor
// and big-endian build.
void put_loginack(WireWriter& w, std::string_view program_name) {
  WireWriter body;
  body.u8(1);              // SQL_TSQL
  body.u32_be(0x74000004); // TDS 7.4
  body.b_varchar(program_name);
  body.u8(16); // 16.0.1000
  body.u8(0);
  body.u16_be(1000);
  w.u8(0xAD);
  w.u16(static_cast<uint16_t>(body.size()));
  w.bytes(body.buffer());
}

// The caller picks the token byte. The count goes out as 8 bytes, little-endian.
void put_done(WireWriter& w, uint8_t token, uint16_t status, uint16_t current_command,
              uint64_t count) {
  w.u8(token);
  w.u16(status);
  w.u16(current_command);
  w.u64(count);
}

// The signed value is written as its two's-complement bits, so -1 becomes FF FF FF FF.
void put_return_status(WireWriter& w, int32_t value) {
  w.u8(0x79);
  w.u32(static_cast<uint32_t>(value));
}

} // namespace sample_sql::tds
