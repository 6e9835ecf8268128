/*
 * arm duplicates the socket and starts a thread that waits out the grace on a condition variable.
 * disarm sets the stop flag under the same mutex, wakes and joins the thread, and only then closes
 * the duplicate.
 */
#include "core/cancel_watch.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <system_error>

void CancelWatch::arm(int fd, std::chrono::milliseconds grace) {
  if (m_thread.joinable() || fd < 0) {
    return;
  }
  const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) {
    return;
  }
  m_fd.reset(own);
  m_stop = false;
  try {
    m_thread = std::thread([this, grace] { run(grace); });
  } catch (const std::system_error&) {
    m_fd.reset();
  }
}

void CancelWatch::run(std::chrono::milliseconds grace) {
  std::unique_lock lock(m_mutex);
  // The predicate is checked before any wait, so a stop set before this thread took the lock means
  // no shutdown.
  if (!m_stop_requested.wait_for(lock, grace, [this] { return m_stop; })) {
    // Under the lock: disarm() cannot close the descriptor while it is being shut down.
    ::shutdown(m_fd.get(), SHUT_RDWR);
  }
}

void CancelWatch::disarm() {
  if (!m_thread.joinable()) {
    return;
  }
  {
    const std::lock_guard lock(m_mutex);
    m_stop = true;
  }
  m_stop_requested.notify_one();
  m_thread.join();
  m_fd.reset();
}
