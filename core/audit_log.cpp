#include "core/audit_log.hpp"

#include "common/errno_text.hpp"
#include "common/file_io.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "core/settings_paths.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <system_error>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

constexpr std::uintmax_t k_rotate_at_bytes = 5'242'880;

void report(std::string_view description) {
  log_line(fmt::format("Protokoll nicht schreibbar: {}", description));
}

std::string local_time_now() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  if (::localtime_r(&now, &local) == nullptr) {
    return "0000-00-00 00:00:00";
  }
  char buffer[32];
  const size_t n = std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &local);
  return std::string(buffer, n);
}

std::string replace_all(std::string_view s, char from, char to) {
  std::string out(s);
  for (char& c : out) {
    if (c == from) {
      c = to;
    }
  }
  return out;
}

// TAB and line feed are the file's own separators: a field that kept them could add fields or
// whole entries of its own.
std::string without_separators(std::string_view field) {
  return replace_all(replace_all(field, '\t', ' '), '\n', ' ');
}

std::string mandant_field(std::string_view mandant) {
  const std::string spaced = without_separators(mandant);
  const std::string_view trimmed = text::trim(spaced);
  return trimmed.empty() ? std::string("-") : std::string(trimmed);
}

// Outcomes carry server messages, and those echo text the caller chose (RAISERROR, a CAST, an
// object name in error 208), so they are cleaned like the Mandant, only not trimmed.
std::string outcome_field(std::string_view outcome) {
  return without_separators(outcome);
}

// Carriage returns stay: only what would break the one-line, five-field shape is folded.
std::string sql_field(std::string_view sql) {
  return replace_all(replace_all(sql, '\n', ' '), '\t', ' ');
}

// One write(2) on a descriptor opened with O_APPEND (again only when a signal stopped it before
// any byte went out): the kernel places the whole line at the end of the file in one step, so
// lines of other threads and processes never land inside it.
void append_line(const fs::path& path, const std::string& line) {
  // The log holds what the assistant read and changed; like the rest of the user's application
  // data it is for that user alone.
  file_io::Fd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  if (!fd.valid()) {
    report(errno_text(errno));
    return;
  }
  const auto written = file_io::write_some(fd.get(), line);
  const auto closed = fd.close();
  if (!written) {
    report(errno_text(written.error()));
  } else if (*written != line.size()) {
    report(fmt::format("nur {} von {} Bytes geschrieben", *written, line.size()));
  } else if (!closed) {
    report(closed.error());
  }
}

} // namespace

fs::path audit_path() {
  return settings_dir() / "zugriffe.log";
}

void append_audit_line(const Config& config, std::string_view mandant, std::string_view tool,
                       std::string_view sql, std::string_view outcome) {
  if (!config.audit_log) {
    return;
  }
  const fs::path path = audit_path();
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) {
    report(ec.message());
    return;
  }
  // No lock: each writer decides from the size it sees. Writers that see the limit at the same
  // moment may each rotate, and a later one can delete the predecessor an earlier one just made.
  const std::uintmax_t size = fs::file_size(path, ec);
  if (!ec && size >= k_rotate_at_bytes) {
    fs::path previous = path;
    previous += ".1";
    std::error_code ignored;
    fs::remove(previous, ignored);
    fs::rename(path, previous, ec);
    if (ec) {
      report(ec.message());
      return;
    }
  }
  append_line(path, fmt::format("{}\t{}\t{}\t{}\t{}\n", local_time_now(), mandant_field(mandant),
                                tool, outcome_field(outcome), sql_field(sql)));
}
