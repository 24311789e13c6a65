/*
 * Diverts the logger's output into memory for as long as a LogCapture lives. The sink appends each
 * raw line under mu_ and wakes the waiters; stamps and newlines are stripped only when lines are
 * read or matched. The counts and waits cover everything since construction.
 */
#include "tests/support/log_capture.h"

#include <string_view>

#include "pkg/logger/logger.h"

namespace hostagent::support {
namespace {

// "YYYY/MM/DD HH:MM:SS " is 20 bytes.
constexpr size_t kStampSize = 20;

// A 26-byte line of stamp, "ready" and newline becomes "ready"; a line shorter than the stamp
// keeps its text.
std::string Message(const std::string& raw) {
  std::string s = raw.size() >= kStampSize ? raw.substr(kStampSize) : raw;
  if (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

bool StartsWith(const std::string& s, const std::string& part) {
  return s.rfind(part, 0) == 0;
}

bool EndsWith(const std::string& s, const std::string& part) {
  return s.size() >= part.size() && s.compare(s.size() - part.size(), part.size(), part) == 0;
}

}  // namespace

LogCapture::LogCapture() {
  logger::SetSinkForTest([this](std::string_view line) {
    std::lock_guard<std::mutex> lock(mu_);
    // Stores a copy, as the view need not outlive the call.
    raw_.emplace_back(line);
    cv_.notify_all();
  });
}

LogCapture::~LogCapture() {
  // The sink holds a pointer to this object, so it must be removed before the members go.
  logger::SetSinkForTest(nullptr);
}

std::vector<std::string> LogCapture::Lines() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::string> out;
  for (const std::string& l : raw_) out.push_back(Message(l));
  return out;
}

std::vector<std::string> LogCapture::RawLines() const {
  std::lock_guard<std::mutex> lock(mu_);
  return raw_;
}

size_t LogCapture::CountStarting(const std::string& part) const {
  std::lock_guard<std::mutex> lock(mu_);
  return CountStartingLocked(part);
}

size_t LogCapture::CountEnding(const std::string& part) const {
  size_t n = 0;
  // Lines() takes mu_ itself; locking it here as well would deadlock.
  for (const std::string& l : Lines()) n += EndsWith(l, part);
  return n;
}

bool LogCapture::WaitForLines(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  // Lines captured before the call count too, so the wait may end at once.
  return cv_.wait_for(lock, timeout, [&] { return raw_.size() >= n; });
}

bool LogCapture::WaitForStarting(const std::string& prefix, size_t n,
                                 std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return CountStartingLocked(prefix) >= n; });
}

// The caller holds mu_. WaitForStarting runs this inside its wait, where the lock is already
// taken.
size_t LogCapture::CountStartingLocked(const std::string& prefix) const {
  size_t n = 0;
  for (const std::string& l : raw_) n += StartsWith(Message(l), prefix);
  return n;
}

}  // namespace hostagent::support
