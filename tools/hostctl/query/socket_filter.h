// Which sockets "socket.list" is asked for, as `hostctl sockets` and who-listens and the web
// console's socket search take it: each value read and checked once here, for both, and the
// filter written as the params the agents are sent.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/error.h"

namespace hostagent::hostctl {

// The state words a socket filter takes (as the scan reports them), and its protocols.
inline constexpr std::string_view kSocketStates[] = {
    "ESTABLISHED", "SYN_SENT",   "SYN_RECV", "FIN_WAIT1", "FIN_WAIT2", "TIME_WAIT",
    "CLOSE",       "CLOSE_WAIT", "LAST_ACK", "LISTEN",    "CLOSING",   "NONE"};
inline constexpr std::string_view kSocketProtos[] = {"tcp", "tcp6", "udp", "udp6", "unix"};

// Each list ORs its values; the lists and `listening` AND together; an empty list does not
// filter.
struct SocketFilter {
  std::vector<uint32_t> ports;      // local or remote port
  std::vector<std::string> states;  // words of kSocketStates
  std::vector<std::string> protos;  // words of kSocketProtos
  std::vector<int32_t> pids;        // some holder's pid
  bool listening = false;
};

// One value of a filter's word, read into `*out`. The error names the word bare, as the web
// console shows it ("port needs a port number from 1 to 65535, not \"x\""); the command line
// puts "--" before it. A state or protocol is matched in any letter case and kept as listed.
Error ReadPort(std::string_view value, uint32_t* out);
Error ReadPID(std::string_view value, int32_t* out);
Error ReadProto(std::string_view value, std::string* out);
Error ReadSocketState(std::string_view value, std::string* out);

// The params of "socket.list" for `f`: a JSON object with "ports", "states", "protos" and
// "pids" where they are not empty, and "listening": true when it is set.
std::string SocketListParams(const SocketFilter& f);

}  // namespace hostagent::hostctl
