#pragma once
// Bounds the wait for the acknowledgement of a cancel request. db-lib waits for it inside its own
// calls and asks us again only when the server falls silent for a whole read period; a server that
// goes on sending and never acknowledges would keep it there. Armed when the cancel goes out, the
// watch shuts the connection's socket down once the grace has passed, which ends any read db-lib
// is in.
#include "common/file_io.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

class CancelWatch {
public:
  CancelWatch() = default;
  ~CancelWatch() { disarm(); }
  CancelWatch(const CancelWatch&) = delete;
  CancelWatch& operator=(const CancelWatch&) = delete;

  // Starts the grace for the socket `fd`. The watch keeps a descriptor of its own, so that db-lib
  // closing `fd` in the meantime can never make it touch another file. Does nothing when already
  // armed or when `fd` is not open; when no thread can be started the watch stays unarmed.
  void arm(int fd, std::chrono::milliseconds grace);
  // Stops the watch, whether or not it has fired, and lets go of its descriptor.
  void disarm();

private:
  void run(std::chrono::milliseconds grace);

  std::mutex m_mutex;
  std::condition_variable m_stop_requested;
  bool m_stop = false;
  file_io::Fd m_fd;
  std::thread m_thread;
};
