// JSON encoders of the records: members in declared order; a list never filled is null.
#include <utility>

#include "pkg/protocol/records.h"

namespace hostagent::protocol {

namespace {

void WriteJSON(json::Writer& w, int32_t v) {
  w.Int(v);
}

// Writes `list` as null when it was never filled, otherwise as an array of its elements.
template <class T>
void WriteList(json::Writer& w, const std::optional<std::vector<T>>& list) {
  if (!list) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const T& item : *list) WriteJSON(w, item);
  w.EndArray();
}

}  // namespace

void WriteJSON(json::Writer& w, const ProcessRule& v) {
  w.BeginObject();
  w.Key("process_name");
  w.String(v.ProcessName);
  if (!v.ArgKeyword.empty()) {
    w.Key("arg_keyword");
    w.String(v.ArgKeyword);
  }
  w.EndObject();
}

void WriteJSON(json::Writer& w, const ScanRule& v) {
  w.BeginObject();
  if (v.PIDs && !v.PIDs->empty()) {
    w.Key("pids");
    WriteList(w, v.PIDs);
  }
  if (v.Processes && !v.Processes->empty()) {
    w.Key("cmd_line_rules");
    WriteList(w, v.Processes);
  }
  w.EndObject();
}

void WriteJSON(json::Writer& w, const ScanRequest& v) {
  w.BeginObject();
  w.Key("rule");
  WriteJSON(w, v.Rule);
  w.EndObject();
}

void WriteJSON(json::Writer& w, const Addr& v) {
  w.BeginObject();
  w.Key("ip");
  w.String(v.IP);
  w.Key("port");
  w.Uint(v.Port);
  w.EndObject();
}

void WriteJSON(json::Writer& w, const ConnectionInfo& v) {
  w.BeginObject();
  w.Key("fd");
  w.Uint(v.FD);
  w.Key("family");
  w.Uint(v.Family);
  w.Key("type");
  w.Uint(v.Type);
  w.Key("localaddr");
  WriteJSON(w, v.Laddr);
  w.Key("remoteaddr");
  WriteJSON(w, v.Raddr);
  w.Key("status");
  w.String(v.Status);
  w.EndObject();
}

void WriteJSON(json::Writer& w, const ProcessInfo& v) {
  w.BeginObject();
  w.Key("pid");
  w.Int(v.PID);
  w.Key("name");
  w.String(v.Name);
  w.Key("cmdline");
  w.String(v.Cmdline);
  w.Key("cpu_percent");
  w.Double(v.CPUPercent);
  w.Key("memory_percent");
  w.Float(v.MemoryPercent);
  w.Key("status");
  w.String(v.Status);
  w.Key("create_time");
  w.Int(v.CreateTime);
  w.Key("connections");
  WriteList(w, v.Connections);
  w.EndObject();
}

void WriteJSON(json::Writer& w, const ScanResponse& v) {
  w.BeginObject();
  w.Key("processes");
  WriteList(w, v.Processes);
  w.EndObject();
}

void WriteJSON(json::Writer& w, ScanResponse&& v) {
  // A generous guess of the answer's length, so that its text is allocated once: room that
  // goes unused is never touched, and so costs no memory, while a text that outgrows its buffer
  // is copied whole into one twice as large.
  if (v.Processes) {
    size_t guess = 0;
    for (const ProcessInfo& p : *v.Processes) {
      guess += 256 + (p.Name.size() + p.Cmdline.size() + p.Status.size()) * 9 / 8;
      if (p.Connections) guess += 192 * p.Connections->size();
    }
    w.Reserve(guess);
  }
  w.BeginObject();
  w.Key("processes");
  if (!v.Processes) {
    w.Null();
  } else {
    w.BeginArray();
    for (ProcessInfo& p : *v.Processes) {
      WriteJSON(w, p);
      // Its text is written: free its names, command line and sockets. Moving them out frees
      // their storage; assigning empty values would keep it.
      ProcessInfo written = std::move(p);
    }
    w.EndArray();
  }
  w.EndObject();
}

void WriteJSON(json::Writer& w, const HeartbeatRequest& v) {
  w.BeginObject();
  w.Key("timestamp");
  w.Int(v.Timestamp);
  w.Key("client_id");
  w.String(v.ClientID);
  w.Key("load");
  w.Int(v.Load);
  w.EndObject();
}

void WriteJSON(json::Writer& w, const OSInfoResponse& v) {
  w.BeginObject();
  w.Key("hostname");
  w.String(v.Hostname);
  w.Key("os");
  w.String(v.OS);
  w.Key("arch");
  w.String(v.Arch);
  w.Key("cpus");
  w.Int(v.CPUs);
  w.EndObject();
}

void WriteJSON(json::Writer& w, const Identity& v) {
  w.BeginObject();
  w.Key("machine_id");
  w.String(v.machineID);
  w.Key("boot_id");
  w.String(v.bootID);
  w.Key("agent_version");
  w.String(v.agentVersion);
  w.Key("kernel");
  w.String(v.kernel);
  w.Key("os_name");
  w.String(v.osName);
  w.Key("boot_time");
  w.Int(v.bootTime);
  w.EndObject();
}

void WriteJSON(json::Writer& w, const SocketFilter& v) {
  w.BeginObject();
  if (!v.Ports.empty()) {
    w.Key("ports");
    w.BeginArray();
    for (uint32_t port : v.Ports) w.Uint(port);
    w.EndArray();
  }
  for (const auto& [key, words] :
       {std::pair{"states", &v.States}, std::pair{"protos", &v.Protos}}) {
    if (words->empty()) continue;
    w.Key(key);
    w.BeginArray();
    for (const std::string& word : *words) w.String(word);
    w.EndArray();
  }
  if (!v.PIDs.empty()) {
    w.Key("pids");
    w.BeginArray();
    for (int32_t pid : v.PIDs) w.Int(pid);
    w.EndArray();
  }
  if (v.Listening) {
    w.Key("listening");
    w.Bool(true);
  }
  w.EndObject();
}

void WriteJSON(json::Writer& w, const SocketHolderInfo& v) {
  w.BeginObject();
  w.Key("pid");
  w.Int(v.PID);
  w.Key("name");
  w.String(v.Name);
  w.Key("fd");
  w.Uint(v.FD);
  w.EndObject();
}

void WriteSocketMembers(json::Writer& w, const SocketInfo& v) {
  w.Key("netns");
  w.Uint(v.Netns);
  w.Key("proto");
  w.String(v.Proto);
  w.Key("type");
  w.String(v.Type);
  w.Key("local");
  WriteJSON(w, v.Local);
  w.Key("remote");
  WriteJSON(w, v.Remote);
  w.Key("path");
  w.String(v.Path);
  w.Key("state");
  w.String(v.State);
  w.Key("inode");
  w.Uint(v.Inode);
  w.Key("holders");
  w.BeginArray();
  for (const SocketHolderInfo& h : v.Holders) WriteJSON(w, h);
  w.EndArray();
}

void WriteJSON(json::Writer& w, const SocketInfo& v) {
  w.BeginObject();
  WriteSocketMembers(w, v);
  w.EndObject();
}

void WriteJSON(json::Writer& w, const SocketListResponse& v) {
  w.BeginObject();
  w.Key("sockets");
  w.BeginArray();
  for (const SocketInfo& s : v.Sockets) WriteJSON(w, s);
  w.EndArray();
  w.EndObject();
}

void WriteJSON(json::Writer& w, SocketListResponse&& v) {
  // As for a scan's answer: a generous guess of the text's length, so that it is allocated once.
  size_t guess = 32;
  for (const SocketInfo& s : v.Sockets) {
    guess += 224 + s.Path.size() * 9 / 8;
    for (const SocketHolderInfo& h : s.Holders) guess += 48 + h.Name.size() * 9 / 8;
  }
  w.Reserve(guess);
  WriteJSON(w, static_cast<const SocketListResponse&>(v));
}

}  // namespace hostagent::protocol
