/*
 * Puts a local time stamp before each message and sends the finished line to standard error or to
 * a replacement sink. Lines are formatted before Emit takes the mutex, which guards both the sink
 * and the output.
 */
#include "pkg/logger/logger.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace hostagent::logger {
namespace {

std::mutex& SinkMutex() {
  // Built on first use, so logging works even from other static initializers.
  static std::mutex mu;
  return mu;
}

Sink& CurrentSink() {
  static Sink sink;
  return sink;
}

void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nothing sensible to do when stderr is gone
    }
    // A short write continues with the bytes that are left.
    data.remove_prefix(static_cast<size_t>(n));
  }
}

void Emit(const std::string& line) {
  // Held while the sink runs, so a sink must not log: the mutex is not recursive.
  std::lock_guard<std::mutex> lock(SinkMutex());
  Sink& sink = CurrentSink();
  if (sink) {
    sink(line);
  } else {
    WriteAll(STDERR_FILENO, line);
  }
}

}  // namespace

std::string FormatLine(std::string_view message) {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  struct tm tm;
  localtime_r(&ts.tv_sec, &tm);
  char stamp[80];
  std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string line;
  // The stamp takes 20 characters, "YYYY/MM/DD HH:MM:SS " with its final space, plus one for the
  // newline.
  line.reserve(20 + message.size() + 1);
  line += stamp;
  line += message;
  line += '\n';
  return line;
}

void Print(std::string_view message) {
  Emit(FormatLine(message));
}

void Error(std::string_view message) {
  std::string m = "ERROR ";
  m += message;
  Emit(FormatLine(m));
}

void Error(std::string_view message, const hostagent::Error& err) {
  std::string m = "ERROR ";
  m += message;
  // Nothing is put between the two texts, so `message` must bring its own separator.
  m += err.message();
  Emit(FormatLine(m));
}

void SetSinkForTest(Sink sink) {
  std::lock_guard<std::mutex> lock(SinkMutex());
  CurrentSink() = std::move(sink);
}

}  // namespace hostagent::logger
