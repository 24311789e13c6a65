/*
 * Reads single socket filter values from text and writes a finished filter as the JSON params of a
 * request. The messages name the option without dashes, so a caller can put its own prefix in
 * front, as the command line does with "--".
 */
#include "tools/hostctl/query/socket_filter.h"

#include "pkg/json/writer.h"
#include "pkg/protocol/records.h"
#include "tools/hostctl/query/words.h"

namespace hostagent::hostctl {

Error ReadPort(std::string_view value, uint32_t* out) {
  if (ParsePort(value, out)) return Error();
  return Error("port needs a port number from 1 to 65535, not \"" + std::string(value) + "\"");
}

Error ReadPID(std::string_view value, int32_t* out) {
  if (ParsePID(value, out)) return Error();
  return Error("pid needs a process id from 1 to 2147483647, not \"" + std::string(value) + "\"");
}

Error ReadProto(std::string_view value, std::string* out) {
  *out = OneOf(value, kSocketProtos);
  // An empty result from OneOf means no match, so on failure `out` is left empty, not with its
  // former value.
  if (!out->empty()) return Error();
  return Error("proto needs one of " + JoinWords(kSocketProtos) + ", not \"" + std::string(value) +
               "\"");
}

Error ReadSocketState(std::string_view value, std::string* out) {
  *out = OneOf(value, kSocketStates);
  if (!out->empty()) return Error();
  return Error("state needs one of " + JoinWords(kSocketStates) + ", not \"" + std::string(value) +
               "\"");
}

std::string SocketListParams(const SocketFilter& f) {
  json::Writer w;
  // The values are matched by position, so their order must follow that of protocol::SocketFilter.
  protocol::WriteJSON(w, protocol::SocketFilter{f.ports, f.states, f.protos, f.pids, f.listening});
  return w.Take();
}

}  // namespace hostagent::hostctl
