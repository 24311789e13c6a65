// The records that travel inside JSON-RPC messages. Fields are in declared order, which is also
// the order of the members in their JSON objects. A list in std::optional tells "never filled"
// (nullopt, written as null) from "filled with no elements" (written as []).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/error.h"
#include "pkg/json/value.h"
#include "pkg/json/writer.h"

namespace hostagent::protocol {

struct ProcessRule {
  std::string ProcessName;  // "process_name"
  std::string ArgKeyword;   // "arg_keyword", omitted when empty
};

struct ScanRule {
  std::optional<std::vector<int32_t>> PIDs;           // "pids", omitted when empty
  std::optional<std::vector<ProcessRule>> Processes;  // "cmd_line_rules", omitted when empty
};

struct ScanRequest {
  ScanRule Rule;  // "rule"
};

struct Addr {
  std::string IP;     // "ip"
  uint32_t Port = 0;  // "port"
};

struct ConnectionInfo {
  uint32_t FD = 0;      // "fd"
  uint32_t Family = 0;  // "family"
  uint32_t Type = 0;    // "type"
  Addr Laddr;           // "localaddr"
  Addr Raddr;           // "remoteaddr"
  std::string Status;   // "status"
};

struct ProcessInfo {
  int32_t PID = 0;                                         // "pid"
  std::string Name;                                        // "name"
  std::string Cmdline;                                     // "cmdline"
  double CPUPercent = 0;                                   // "cpu_percent"
  float MemoryPercent = 0;                                 // "memory_percent"
  std::string Status;                                      // "status"
  int64_t CreateTime = 0;                                  // "create_time"
  std::optional<std::vector<ConnectionInfo>> Connections;  // "connections"
};

struct ScanResponse {
  std::optional<std::vector<ProcessInfo>> Processes;  // "processes"
};

struct HeartbeatRequest {
  int64_t Timestamp = 0;  // "timestamp"
  std::string ClientID;   // "client_id"
  int64_t Load = 0;       // "load"
};

struct OSInfoResponse {
  std::string Hostname;  // "hostname"
  std::string OS;        // "os"
  std::string Arch;      // "arch"
  int64_t CPUs = 0;      // "cpus"
};

// Who the host and the agent are: the answer to "system.identity". A fact that could not be read
// is "" (0 for bootTime).
struct Identity {
  std::string machineID;     // "machine_id": 32 lowercase hex digits, or ""
  std::string bootID;        // "boot_id": a lowercase UUID, or ""
  std::string agentVersion;  // "agent_version"
  std::string kernel;        // "kernel": the kernel release
  std::string osName;        // "os_name": PRETTY_NAME of os-release
  int64_t bootTime = 0;      // "boot_time": Unix seconds
};

// The longest text member of an Identity, in bytes once unescaped, that DecodeIdentity takes.
inline constexpr size_t kIdentityTextMax = 4096;

// 32 lowercase hexadecimal digits, not all of them zero: the form of a machine id.
bool IsMachineID(std::string_view s);
// Lowercase hexadecimal digits in groups of 8, 4, 4, 4 and 12 joined by "-": the form of the
// kernel's boot id.
bool IsBootID(std::string_view s);

// The params of "socket.list": a socket passes every member that is given (an empty list is a
// member not given), and a member given when one of its values fits.
struct SocketFilter {
  std::vector<uint32_t> Ports;      // "ports": 1..65535, the local or the remote port
  std::vector<std::string> States;  // "states": words of kSocketStates
  std::vector<std::string> Protos;  // "protos": words of kSocketProtos
  std::vector<int32_t> PIDs;        // "pids": above 0, a holder's PID
  bool Listening = false;           // "listening", omitted when false
};

// The state words a socket of "socket.list" can have, in the order of the kernel's TCP states.
inline constexpr std::array<std::string_view, 12> kSocketStates = {
    "ESTABLISHED", "SYN_SENT",   "SYN_RECV", "FIN_WAIT1", "FIN_WAIT2", "TIME_WAIT",
    "CLOSE",       "CLOSE_WAIT", "LAST_ACK", "LISTEN",    "CLOSING",   "NONE"};
// Its protocols, in the order sockets are listed.
inline constexpr std::array<std::string_view, 5> kSocketProtos = {"tcp", "tcp6", "udp", "udp6",
                                                                  "unix"};

struct SocketHolderInfo {
  int32_t PID = 0;   // "pid"
  std::string Name;  // "name"
  uint32_t FD = 0;   // "fd"
};

struct SocketInfo {
  uint64_t Netns = 0;                     // "netns"
  std::string Proto;                      // "proto"
  std::string Type;                       // "type": "stream", "dgram" or "seqpacket"
  Addr Local;                             // "local"
  Addr Remote;                            // "remote"
  std::string Path;                       // "path"
  std::string State;                      // "state"
  uint64_t Inode = 0;                     // "inode"
  std::vector<SocketHolderInfo> Holders;  // "holders", never null
};

struct SocketListResponse {
  std::vector<SocketInfo> Sockets;  // "sockets", never null
};

// Encoders, found by json::Encodable::Of through argument-dependent lookup.
void WriteJSON(json::Writer& w, const ProcessRule& v);
void WriteJSON(json::Writer& w, const ScanRule& v);
void WriteJSON(json::Writer& w, const ScanRequest& v);
void WriteJSON(json::Writer& w, const Addr& v);
void WriteJSON(json::Writer& w, const ConnectionInfo& v);
void WriteJSON(json::Writer& w, const ProcessInfo& v);
void WriteJSON(json::Writer& w, const ScanResponse& v);
// The same, freeing each process's record once it is written (json::Encodable::Once).
void WriteJSON(json::Writer& w, ScanResponse&& v);
void WriteJSON(json::Writer& w, const HeartbeatRequest& v);
void WriteJSON(json::Writer& w, const OSInfoResponse& v);
void WriteJSON(json::Writer& w, const Identity& v);
void WriteJSON(json::Writer& w, const SocketFilter& v);
void WriteJSON(json::Writer& w, const SocketHolderInfo& v);
void WriteJSON(json::Writer& w, const SocketInfo& v);
// The members of a socket's object without its braces, for a caller that writes members of its
// own before them.
void WriteSocketMembers(json::Writer& w, const SocketInfo& v);
void WriteJSON(json::Writer& w, const SocketListResponse& v);
// The same for an answer written once (json::Encodable::Once): its text is allocated once.
void WriteJSON(json::Writer& w, SocketListResponse&& v);

// Decodes the params of "process.scan" from their parsed value; `source` is the text the value's
// spans point into. On failure the error text begins "json: cannot unmarshal " and the value is
// an empty request.
Result<ScanRequest> DecodeScanRequest(const json::Value& params, std::string_view source);
// The same from the params' JSON text, parsed first; a text that is not JSON is an error too.
Result<ScanRequest> DecodeScanRequest(std::string_view json);

// Decodes the params of "socket.list" from their parsed value (absent params are null): null or
// an object. `source` is the text the value's spans point into. On failure the error names the
// member and the value at fault, and the value is an empty filter. Unknown members are skipped;
// of repeated members the last counts.
Result<SocketFilter> DecodeSocketFilter(const json::Value& params, std::string_view source);
// The same from the params' JSON text, parsed first.
Result<SocketFilter> DecodeSocketFilter(std::string_view json);

}  // namespace hostagent::protocol
