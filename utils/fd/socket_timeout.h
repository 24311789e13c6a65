// Bounds on how long one blocking receive or send on a socket may wait (SO_RCVTIMEO and
// SO_SNDTIMEO). A wait that reaches the bound fails with EAGAIN; a zero bound means none.
#pragma once

#include <chrono>

namespace hostagent::fd {

// Each returns false, with errno set, when the kernel refuses the setting.
bool SetReceiveTimeout(int fd, std::chrono::microseconds timeout);
bool SetSendTimeout(int fd, std::chrono::microseconds timeout);

}  // namespace hostagent::fd
