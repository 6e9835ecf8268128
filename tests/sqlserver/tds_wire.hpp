#pragma once
// TDS 7.4 building blocks of the sample SQL Server: byte writing and reading, text encodings,
// the requests a client sends (PRELOGIN, LOGIN7, SQL batch, RPC) and the tokens of the replies.
#include "common/result.hpp"
#include "tests/sqlserver/backend.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sample_sql::tds {

// Packet types.
inline constexpr uint8_t k_sql_batch = 0x01, k_rpc = 0x03, k_reply = 0x04, k_attention = 0x06,
                         k_login7 = 0x10, k_prelogin = 0x12;
inline constexpr uint8_t k_status_eom = 0x01;
inline constexpr std::size_t k_header_size = 8;
inline constexpr uint32_t k_default_packet_size = 4096;

// PRELOGIN encryption values.
inline constexpr uint8_t k_encrypt_off = 0x00, k_encrypt_on = 0x01, k_encrypt_not_sup = 0x02,
                         k_encrypt_req = 0x03;

// Latin1_General_CI_AS: LCID 0x0409 with case-insensitive, accent-sensitive flags; code page 1252.
inline constexpr std::array<uint8_t, 5> k_collation = {0x09, 0x04, 0xD0, 0x00, 0x00};

// Little-endian unless the name says otherwise: TDS is little-endian apart from the packet
// header and a few PRELOGIN and LOGINACK fields.
class WireWriter {
public:
  void u8(uint8_t v) { m_bytes.push_back(static_cast<char>(v)); }
  void u16(uint16_t v);
  void u16_be(uint16_t v);
  void u32(uint32_t v);
  void u32_be(uint32_t v);
  void u64(uint64_t v);
  void bytes(std::string_view b) { m_bytes.append(b); }
  void bytes(const uint8_t* data, std::size_t n) {
    m_bytes.append(reinterpret_cast<const char*>(data), n);
  }
  // UTF-16LE text with a one-byte (B_VARCHAR) or two-byte (US_VARCHAR) count of code units;
  // longer text is cut to what the count can hold.
  void b_varchar(std::string_view utf8);
  void us_varchar(std::string_view utf8);
  void set_u16_at(std::size_t pos, uint16_t v);

  std::string& buffer() { return m_bytes; }
  std::size_t size() const { return m_bytes.size(); }

private:
  std::string m_bytes;
};

// Bounds-checked reading; a read past the end marks the reader failed and yields zeros.
class WireReader {
public:
  explicit WireReader(std::string_view data) : m_data(data) {}
  uint8_t u8();
  uint16_t u16();
  uint16_t u16_be();
  uint32_t u32();
  uint64_t u64();
  std::string_view take(std::size_t n);
  void skip(std::size_t n) { take(n); }
  std::size_t pos() const { return m_pos; }
  std::size_t left() const { return m_data.size() - m_pos; }
  bool ok() const { return m_ok; }
  std::string_view data() const { return m_data; }

private:
  std::string_view m_data;
  std::size_t m_pos = 0;
  bool m_ok = true;
};

// Text conversions. Invalid input is replaced (U+FFFD, or "?" in code page 1252), never dropped.
std::string utf8_to_utf16le(std::string_view utf8);
std::string utf16le_to_utf8(std::string_view utf16le);
std::string utf8_to_cp1252(std::string_view utf8);
std::string cp1252_to_utf8(std::string_view cp1252);
// Number of UTF-16 code units of `utf8`.
std::size_t utf16_units(std::string_view utf8);

// ---- Requests ----------------------------------------------------------------------------------

struct Prelogin {
  std::optional<uint8_t> encryption; // absent: the client sent no ENCRYPTION option
  std::string instance;
};
Result<Prelogin> parse_prelogin(std::string_view payload);
// The PRELOGIN answer: version 16.0, the given encryption answer, instance accepted, no MARS.
std::string prelogin_reply(uint8_t encryption);

struct Login7 {
  uint32_t tds_version = 0, packet_size = 0;
  std::string host_name, user_name, password, app_name, server_name, library, language, database;
};
// Decodes the password obfuscation too.
Result<Login7> parse_login7(std::string_view payload);

// The text of a SQL batch, after its ALL_HEADERS.
Result<std::string> parse_sql_batch(std::string_view payload);

struct RpcParam {
  std::string name;
  uint8_t type = 0;
  bool is_null = true;
  bool is_unicode_text = false; // nvarchar, nchar, ntext: what sp_executesql takes as @stmt
  std::string text;             // string types as UTF-8; other types: the raw value bytes
};
struct RpcRequest {
  std::string proc_name; // empty when called by number
  uint16_t proc_id = 0;  // 10 is sp_executesql
  std::vector<RpcParam> params;
};
// An error as SQL Server would report it for a malformed request.
struct RequestError {
  int32_t number;
  std::string message;
};
tl::expected<RpcRequest, RequestError> parse_rpc(std::string_view payload);

// ---- Reply tokens ------------------------------------------------------------------------------

inline constexpr uint8_t k_token_done = 0xFD, k_token_done_proc = 0xFE, k_token_done_in_proc = 0xFF;

void put_message(WireWriter& w, bool is_error, const ServerError& e, std::string_view server_name,
                 std::string_view proc_name = {});
void put_envchange(WireWriter& w, uint8_t type, std::string_view new_value,
                   std::string_view old_value);
void put_envchange_collation(WireWriter& w);
void put_loginack(WireWriter& w, std::string_view program_name);
void put_done(WireWriter& w, uint8_t token, uint16_t status, uint16_t current_command,
              uint64_t count);
void put_return_status(WireWriter& w, int32_t value);

} // namespace sample_sql::tds
