#include "core/freetds_conf.hpp"

#include "common/errno_text.hpp"
#include "common/file_io.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <random>
#include <sys/mman.h>
#include <tuple>
#include <unistd.h>

namespace freetds_conf {
namespace {

// FreeTDS reads the file with fgets() into 256 bytes; the longest line we write is
// "\tinstance = " plus the value plus "\n", so values stay well below that.
constexpr std::size_t k_max_value_bytes = 200;

constexpr const char* k_global_section = "[global]\n"
                                         "\ttds version = 7.4\n"
                                         "\tencryption = require\n"
                                         "\ttext size = 2147483647\n";

struct ConfFile {
  Result<std::filesystem::path> path = fail("");
  int fd = -1; // kept open for the whole run: the file exists only as long as a descriptor does
  std::string prefix;
  std::mutex mutex; // guards `sections`, `next` and every append
  std::map<std::tuple<std::string, uint16_t, std::string>, std::string> sections;
  unsigned next = 1;
};

ConfFile& conf_file() {
  static ConfFile file;
  return file;
}

std::string random_prefix() {
  std::random_device random;
  const uint64_t bits = (static_cast<uint64_t>(random()) << 32) ^ random();
  return fmt::format("zelvo-{:016x}", bits);
}

Result<std::filesystem::path> create_file(ConfFile& file) {
  file_io::Fd fd(::memfd_create("freetds.conf", MFD_CLOEXEC));
  if (!fd.valid()) {
    return fail(fmt::format("freetds.conf nicht anlegbar: {}", errno_text(errno)));
  }
  if (const auto written = file_io::write_fd(fd.get(), k_global_section); !written) {
    return fail("freetds.conf nicht schreibbar: " + written.error());
  }
  // FreeTDS opens the file by its name at every dbopen(), with a read position of its own; the
  // name needs /proc, so it is tried once here rather than failing every connection later with
  // "server name not found".
  std::filesystem::path path = fmt::format("/proc/self/fd/{}", fd.get());
  const file_io::Fd probe(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!probe.valid()) {
    return fail(
        fmt::format("freetds.conf nicht lesbar unter {}: {}", path.string(), errno_text(errno)));
  }
  file.fd = fd.release();
  file.prefix = random_prefix();
  return path;
}

} // namespace

Result<std::filesystem::path> ensure() {
  static std::once_flag once;
  ConfFile& file = conf_file();
  std::call_once(once, [&file] { file.path = create_file(file); });
  return file.path;
}

bool carries_unchanged(std::string_view value) {
  if (value.empty() || value.size() > k_max_value_bytes) {
    return false;
  }
  if (value.front() == ' ' || value.back() == ' ' || value.find("  ") != std::string_view::npos) {
    return false;
  }
  for (const char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f || c == ';' || c == '#') {
      return false;
    }
  }
  return true;
}

Result<std::string> section_for(std::string_view host, uint16_t port, std::string_view instance) {
  auto path = ensure();
  if (!path) {
    return fail(path.error());
  }
  if (!carries_unchanged(host) || (!instance.empty() && !carries_unchanged(instance))) {
    return fail("Servername oder Instanzname enthält Zeichen, die der SQL-Server-Client nicht "
                "unverändert weitergeben kann (Zeilenumbruch, Steuerzeichen, „;\", „#\", "
                "Leerzeichen am Rand oder doppelt, mehr als 200 Bytes)");
  }
  ConfFile& file = conf_file();
  const std::lock_guard lock(file.mutex);
  auto key = std::make_tuple(std::string(host), port, std::string(instance));
  if (const auto it = file.sections.find(key); it != file.sections.end()) {
    return it->second;
  }
  // A failed append may leave part of a section behind: its name is never used again.
  std::string name = fmt::format("{}-{}", file.prefix, file.next++);
  // Appended, never rewritten: a FreeTDS reader in another thread may see part of a section that
  // is being added, but looks only for sections whose names it was given, after their append.
  std::string section = fmt::format("[{}]\n\thost = {}\n\tport = {}\n", name, host, port);
  if (!instance.empty()) {
    section += fmt::format("\tinstance = {}\n", instance);
  }
  // Only this descriptor writes, so its position is the end of the file.
  if (const auto written = file_io::write_fd(file.fd, section); !written) {
    return fail("freetds.conf nicht schreibbar: " + written.error());
  }
  file.sections.emplace(std::move(key), name);
  return name;
}

} // namespace freetds_conf
