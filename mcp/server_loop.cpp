#include "mcp/server_loop.hpp"

#include "common/file_io.hpp"
#include "common/log.hpp"
#include "common/text.hpp"

#include <cstring>
#include <malloc.h>
#include <string>
#include <string_view>
#include <utility>

namespace {

constexpr size_t k_read_buffer_size = 8192;
// A line or answer longer than this keeps its memory only while it is being handled.
constexpr size_t k_large_size = size_t{1} << 20;

enum class Step { next_line, stop };

// A client may hand us descriptors in non-blocking mode; then we wait instead of giving up.
constexpr auto k_wait = file_io::k_wait_forever;

class LineServer {
public:
  LineServer(int out_fd, const RequestHandler& handler) : m_out_fd(out_fd), m_handler(handler) {}

  // One line without its line feed (a carriage return before it may still be there).
  Step handle_line(std::string_view line) {
    if (!text::is_valid_utf8(line)) {
      return Step::stop;
    }
    const std::string_view message = text::trim(line);
    if (message.empty()) {
      return Step::next_line;
    }
    auto request = read_request(message);
    if (!request) {
      log_line("Unlesbare Nachricht: " + request.error());
      return send(error_response("null", -32700, "Ungültiges JSON"));
    }
    if (request->is_notification()) {
      log_line("Hinweis empfangen: " + request->method);
      return Step::next_line;
    }
    return send(m_handler(*request));
  }

  // Whether the answer just written was a large one; asking resets it.
  bool took_large_answer() { return std::exchange(m_large_answer, false); }

private:
  // Written straight to the descriptor: there is no buffer of ours left to flush afterwards.
  Step send(const Response& answer) {
    std::string line = response_text(answer);
    line.push_back('\n');
    m_large_answer = line.size() > k_large_size;
    if (const auto written = file_io::write_fd(m_out_fd, line, k_wait); !written) {
      log_line("stdout nicht schreibbar: " + written.error());
      return Step::stop;
    }
    return Step::next_line;
  }

  int m_out_fd;
  const RequestHandler& m_handler;
  bool m_large_answer = false;
};

void serve_lines(int in_fd, LineServer& server) {
  char buffer[k_read_buffer_size];
  std::string pending; // the start of a line that the buffer could not hold
  for (;;) {
    const auto n = file_io::read_some(in_fd, buffer, k_wait);
    if (!n || *n == 0) {
      // The last line counts without a line feed; a read error ends the input like its end.
      if (n && !pending.empty()) {
        server.handle_line(pending);
      }
      return;
    }
    const char* p = buffer;
    const char* const end = buffer + *n;
    while (const void* found = std::memchr(p, '\n', static_cast<size_t>(end - p))) {
      const char* const lf = static_cast<const char*>(found);
      std::string_view line;
      if (pending.empty()) {
        line = std::string_view(p, static_cast<size_t>(lf - p));
      } else {
        pending.append(p, lf);
        line = pending;
      }
      if (!line.empty() && line.back() == '\r') {
        line.remove_suffix(1);
      }
      if (server.handle_line(line) == Step::stop) {
        return;
      }
      const bool large = pending.capacity() > k_large_size;
      if (large) {
        std::string().swap(pending);
      } else {
        pending.clear();
      }
      // What a large line or answer took is free now, but glibc keeps freed heap pages mapped
      // (and raises its mmap threshold after large frees, so more lands on the heap): without
      // this, the process would stay at its largest size for the rest of the session.
      if (server.took_large_answer() || large) {
        ::malloc_trim(0);
      }
      p = lf + 1;
    }
    pending.append(p, end);
  }
}

} // namespace

void serve(int in_fd, int out_fd, const RequestHandler& handler) {
  LineServer server(out_fd, handler);
  serve_lines(in_fd, server);
  log_line("Verbindung beendet.");
}
