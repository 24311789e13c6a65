// Content-Length frames written and read by hand on a socket, so that a test's end of a
// connection shares no code with the RPC layer it checks.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "tests/support/wait.h"

namespace hostagent::support {

// "Content-Length: <n>\r\n\r\n<body>".
std::string Frame(std::string_view body);

// Sends every byte; false when the socket fails first.
bool WriteAll(int fd, std::string_view data);

// True when `fd` has something to read (or has ended) within `timeout`.
bool WaitReadable(int fd, std::chrono::milliseconds timeout);

// Reads one whole frame exactly as it arrived: the header block up to the empty line, then as
// many bytes as its Content-Length names. The header is read byte by byte, so nothing after the
// frame is consumed. Nothing at end of stream, on a header without a Content-Length, or when the
// frame is not whole within `timeout`.
std::optional<std::string> ReadFrame(int fd, std::chrono::milliseconds timeout = kWait);

// The body of a frame that ReadFrame returned.
std::string BodyOf(const std::string& frame);

// The body of the next frame.
std::optional<std::string> ReadBody(int fd, std::chrono::milliseconds timeout = kWait);

// True when the other end closed (or shut down) the socket with no byte left unread.
bool ReadsEndOfStream(int fd, std::chrono::milliseconds timeout = kWait);

// Reads and drops whatever arrives; true once the other end has closed within `timeout`.
bool DrainsToEnd(int fd, std::chrono::milliseconds timeout = kWait);

}  // namespace hostagent::support
