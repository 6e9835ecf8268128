/*
 * Seals and opens stored passwords with AES-256-GCM under a per-user key file in the local data
 * folder. protect_secret loads the key, creating it on first use through a temporary file and a
 * hard link, draws a fresh nonce and returns the prefix plus Base64 of nonce, ciphertext and tag.
 * unprotect_secret reverses this but only reads the key and returns nothing on any failure. Each
 * call loads the key into its own Key, which wipes itself when it goes; nothing is kept between
 * calls.
 */
#include "platform/protect.hpp"

#include "common/errno_text.hpp"
#include "common/file_io.hpp"
#include "common/text.hpp"
#include "platform/paths.hpp"

#include <fmt/core.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <span>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {
namespace {

namespace fs = std::filesystem;

// looks_protected tests only this prefix, not whether the rest decodes.
constexpr std::string_view k_prefix = "enc:v1:";
constexpr std::size_t k_key_size = 32;
// 12 bytes is GCM's default IV length, so no IV length is set on the cipher context.
constexpr std::size_t k_nonce_size = 12;
// Every blob holds at least nonce plus tag, 28 bytes, even for an empty password.
constexpr std::size_t k_tag_size = 16;

// The key stays in this one buffer and is wiped when it goes; it is never copied around.
struct Key {
  std::array<unsigned char, k_key_size> bytes{};
  Key() = default;
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  ~Key() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

// Lets each cipher context be freed on every return path of the chains below.
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

using file_io::Fd;

// Beside the other per-user data, never in the settings folder: a config.json copied to another
// account or machine must not carry the key that opens its passwords.
std::optional<fs::path> key_path() {
  // Nothing when no absolute base folder exists; both callers then fail without touching any file.
  auto dir = local_data();
  if (!dir) {
    return std::nullopt;
  }
  return *dir / "Zelvo AI Bridge" / "protect.key";
}

// missing is kept apart from failed so that only an absent file (ENOENT) leads to creating a key.
enum class KeyRead { ok, missing, failed };

// Fills key only on ok; on failed, why holds the reason. A file that is not regular or not exactly
// 32 bytes is refused before any read.
KeyRead read_key(const fs::path& path, Key& key, std::string& why) {
  const Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ENOENT) {
      return KeyRead::missing;
    }
    why = errno_text(errno);
    return KeyRead::failed;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    why = errno_text(errno);
    return KeyRead::failed;
  }
  if (!S_ISREG(st.st_mode) || st.st_size != static_cast<off_t>(k_key_size)) {
    why = fmt::format("er ist keine Datei von {} Byte", k_key_size);
    return KeyRead::failed;
  }
  const std::span<char> bytes(reinterpret_cast<char*>(key.bytes.data()), key.bytes.size());
  std::size_t done = 0;
  // read_some may return fewer bytes than asked; zero bytes before all 32 means the file shrank
  // after fstat.
  while (done < k_key_size) {
    const auto n = file_io::read_some(fd.get(), bytes.subspan(done));
    if (!n || *n == 0) {
      why = n ? "er ist kürzer als erwartet" : errno_text(n.error());
      return KeyRead::failed;
    }
    done += *n;
  }
  return KeyRead::ok;
}

// Creates every missing folder on the way with mode 0700, as the XDG base directory rules ask.
[[nodiscard]] Result<void> make_private_dirs(const fs::path& dir) {
  // Walks the path one component at a time, calling mkdir on each prefix; EEXIST is accepted, so
  // folders that already exist keep their own mode and only new ones get 0700.
  fs::path prefix;
  for (const auto& part : dir) {
    prefix /= part;
    if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) {
      return fail(fmt::format("Der Ordner {} kann nicht angelegt werden: {}", prefix.string(),
                              errno_text(errno)));
    }
  }
  return {};
}

// The new key is written completely to a temporary file and then hard-linked to its name: link()
// never replaces an existing file, so when two processes race, one key wins and both use it.
[[nodiscard]] Result<void> create_key(const fs::path& path) {
  const fs::path dir = path.parent_path();
  if (auto made = make_private_dirs(dir); !made) {
    return made;
  }
  Key fresh;
  if (RAND_bytes(fresh.bytes.data(), static_cast<int>(fresh.bytes.size())) != 1) {
    return fail("Für den Schlüssel stehen keine Zufallszahlen zur Verfügung");
  }
  // mkostemp replaces the six X's in place, so temp must be writable and afterwards holds the real
  // temporary name.
  std::string temp = (dir / "protect.key.XXXXXX").string();
  const Fd fd(::mkostemp(temp.data(), O_CLOEXEC)); // mode 0600
  if (!fd.valid()) {
    return fail(fmt::format("Der Schlüssel {} kann nicht angelegt werden: {}", path.string(),
                            errno_text(errno)));
  }
  auto written = file_io::write_fd(
      fd.get(), std::string_view(reinterpret_cast<const char*>(fresh.bytes.data()), k_key_size));
  // The bytes are synced before the link, so the final name never points at a key still only in
  // cache.
  if (written && ::fsync(fd.get()) != 0) {
    written = fail(errno_text(errno));
  }
  // errno from link is saved because the unlink that follows may change it; the temporary name is
  // removed in every case, and after a successful link the key stays reachable under path.
  int link_error = 0;
  if (written && ::link(temp.c_str(), path.c_str()) != 0) {
    link_error = errno;
  }
  ::unlink(temp.c_str());
  if (!written) {
    return fail(fmt::format("Der Schlüssel {} kann nicht angelegt werden: {}", path.string(),
                            written.error()));
  }
  // EEXIST means another process linked its key first; that counts as success and the caller then
  // reads the winner's key.
  if (link_error != 0 && link_error != EEXIST) {
    return fail(fmt::format("Der Schlüssel {} kann nicht angelegt werden: {}", path.string(),
                            errno_text(link_error)));
  }
  // The new name must survive a crash, or later passwords would be sealed with a lost key.
  const Fd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // Best effort: a directory that cannot be opened or synced does not fail the creation.
  if (dir_fd.valid()) {
    ::fsync(dir_fd.get());
  }
  return {};
}

[[nodiscard]] Result<void> load_or_create_key(Key& key) {
  const auto path = key_path();
  if (!path) {
    return fail("Der Ordner für den Schlüssel der Passwörter kann nicht bestimmt werden "
                "(weder XDG_DATA_HOME noch HOME ist ein absoluter Pfad)");
  }
  std::string why;
  KeyRead state = read_key(*path, key, why);
  if (state == KeyRead::missing) {
    if (auto created = create_key(*path); !created) {
      return created;
    }
    // Read again after creating, so the key used is whichever file won the link race, not
    // necessarily the one just generated.
    state = read_key(*path, key, why);
  }
  if (state == KeyRead::ok) {
    return {};
  }
  if (state == KeyRead::missing) {
    why = "er ist nach dem Anlegen verschwunden";
  }
  // A damaged key is never replaced: that would make every password sealed with it unreadable.
  return fail(fmt::format("Der Schlüssel {} ist unbrauchbar: {}", path->string(), why));
}

// Views the text as the unsigned bytes OpenSSL takes, without copying.
const unsigned char* bytes_of(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}
unsigned char* bytes_of(std::string& s) {
  return reinterpret_cast<unsigned char*>(s.data());
}

std::string encode_base64(std::string_view raw) {
  // Four characters per three input bytes, rounded up, plus room for the NUL the call writes; a
  // 33-byte blob needs 44 characters and 45 bytes, and the resize drops the NUL.
  std::string out(4 * ((raw.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(bytes_of(out), bytes_of(raw), static_cast<int>(raw.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::optional<std::string> decode_base64(std::string_view text) {
  // Only whole four-character groups; the INT_MAX/2 bound keeps the size within the int the call
  // takes.
  if (text.empty() || text.size() % 4 != 0 || text.size() > INT_MAX / 2) {
    return std::nullopt;
  }
  std::string out(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(bytes_of(out), bytes_of(text), static_cast<int>(text.size()));
  if (n < 0) {
    return std::nullopt;
  }
  // EVP_DecodeBlock counts padding as output bytes, so n is a multiple of 3; a last group with two
  // '=' gives 3 for one real byte, and the trailing '=' are subtracted here.
  std::size_t padding = 0;
  while (padding < 2 && text[text.size() - 1 - padding] == '=') {
    ++padding;
  }
  out.resize(static_cast<std::size_t>(n) - padding);
  // EVP_DecodeBlock passes over white space and stray padding; only the exact text we write counts.
  if (encode_base64(out) != text) {
    return std::nullopt;
  }
  return out;
}

} // namespace

bool looks_protected(std::string_view stored) {
  return stored.starts_with(k_prefix);
}

Result<std::string> protect_secret(std::string_view plain) {
  // Keeps the int casts for OpenSSL and the Base64 length of the blob within range.
  if (plain.size() > static_cast<std::size_t>(INT_MAX / 2)) {
    return fail("Das Passwort ist zu lang");
  }
  Key key;
  if (auto loaded = load_or_create_key(key); !loaded) {
    return fail(loaded.error());
  }
  // Nonce, ciphertext and tag share one buffer; GCM ciphertext is as long as the input, so a
  // 5-byte password gives a 33-byte blob, 44 Base64 characters and 51 with the prefix.
  std::string blob(k_nonce_size + plain.size() + k_tag_size, '\0');
  unsigned char* nonce = bytes_of(blob);
  unsigned char* sealed = nonce + k_nonce_size;
  unsigned char* tag = sealed + plain.size();
  const CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  int final_len = 0;
  // The first step that fails stops the chain; the length check confirms that exactly plain.size()
  // bytes were written, so the tag lands right after them.
  const bool ok =
      ctx && RAND_bytes(nonce, static_cast<int>(k_nonce_size)) == 1 &&
      EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.bytes.data(), nonce) == 1 &&
      EVP_EncryptUpdate(ctx.get(), sealed, &len, bytes_of(plain), static_cast<int>(plain.size())) ==
          1 &&
      EVP_EncryptFinal_ex(ctx.get(), sealed + len, &final_len) == 1 &&
      static_cast<std::size_t>(len + final_len) == plain.size() &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(k_tag_size), tag) == 1;
  if (!ok) {
    return fail("Das Passwort kann nicht verschlüsselt werden");
  }
  return std::string(k_prefix) + encode_base64(blob);
}

std::optional<std::string> unprotect_secret(std::string_view stored) {
  if (!looks_protected(stored)) {
    return std::nullopt;
  }
  const auto blob = decode_base64(stored.substr(k_prefix.size()));
  // Anything under 28 bytes cannot hold a nonce and a tag.
  if (!blob || blob->size() < k_nonce_size + k_tag_size) {
    return std::nullopt;
  }
  const auto path = key_path();
  if (!path) {
    return std::nullopt;
  }
  Key key;
  std::string why;
  // Unlike protect_secret, a missing key gives nothing rather than creating one.
  if (read_key(*path, key, why) != KeyRead::ok) {
    return std::nullopt;
  }
  const std::string_view all(*blob);
  const std::string_view nonce = all.substr(0, k_nonce_size);
  // The ciphertext is everything between nonce and tag, 5 bytes of a 33-byte blob.
  const std::string_view sealed = all.substr(k_nonce_size, all.size() - k_nonce_size - k_tag_size);
  std::array<unsigned char, k_tag_size> tag{};
  std::copy_n(bytes_of(all.substr(all.size() - k_tag_size)), k_tag_size, tag.begin());

  std::string plain(sealed.size(), '\0');
  const CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  int final_len = 0;
  // The expected tag must be set before DecryptFinal, which fails when authentication fails; plain
  // may then hold unverified bytes.
  const bool ok = ctx &&
                  EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.bytes.data(),
                                     bytes_of(nonce)) == 1 &&
                  EVP_DecryptUpdate(ctx.get(), bytes_of(plain), &len, bytes_of(sealed),
                                    static_cast<int>(sealed.size())) == 1 &&
                  EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(k_tag_size),
                                      tag.data()) == 1 &&
                  EVP_DecryptFinal_ex(ctx.get(), bytes_of(plain) + len, &final_len) == 1;
  // Passwords are text; anything else did not come from protect_secret().
  if (!ok || !text::is_valid_utf8(plain)) {
    // Rejected output is wiped before it is discarded.
    OPENSSL_cleanse(plain.data(), plain.size());
    return std::nullopt;
  }
  return plain;
}

} // namespace platform
