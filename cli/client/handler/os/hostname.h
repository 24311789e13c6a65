// The host name: the kernel's node name, or /proc/sys/kernel/hostname when that may be cut.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace hostagent::handler {

// The node name from uname (bytes up to the first zero), or nullopt when the call fails.
std::optional<std::string> UnameNodeName();

// One read of up to 512 bytes from /proc/sys/kernel/hostname (the real /proc, whatever
// HOST_PROC says), or nullopt when it cannot be opened or the read fails.
std::optional<std::string> ReadKernelHostname();

// The node name when it has 1 to 63 bytes; otherwise the file's text with one trailing newline
// dropped; otherwise (file unreadable or empty) "". Never an error.
std::string Hostname(const std::function<std::optional<std::string>()>& nodeName,
                     const std::function<std::optional<std::string>()>& readFile);

// Hostname(UnameNodeName, ReadKernelHostname).
std::string Hostname();

}  // namespace hostagent::handler
