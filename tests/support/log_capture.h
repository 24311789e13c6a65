// Collects the logger's lines while it lives, for tests that check what was logged.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/wait.h"

namespace hostagent::support {

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The messages: each line without its "YYYY/MM/DD HH:MM:SS " stamp and final newline.
  std::vector<std::string> Lines() const;
  // The lines exactly as the logger wrote them.
  std::vector<std::string> RawLines() const;

  // How many messages start (or end) with `part`.
  size_t CountStarting(const std::string& part) const;
  size_t CountEnding(const std::string& part) const;

  // Waits until at least `n` lines were written.
  bool WaitForLines(size_t n, std::chrono::milliseconds timeout = kWait) const;
  // Waits until at least `n` messages start with `prefix`.
  bool WaitForStarting(const std::string& prefix, size_t n,
                       std::chrono::milliseconds timeout = kWait) const;

 private:
  size_t CountStartingLocked(const std::string& prefix) const;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> raw_;
};

}  // namespace hostagent::support
