// The result of "socket.list" as the operator console reads it: every socket the agent listed,
// with the processes that hold it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/error.h"
#include "pkg/protocol/records.h"

namespace hostagent::protocol {

// Decodes the result of "socket.list" into the records the agent writes it from. Every member is
// checked for its type and range (a port above 65535 is refused); a missing or null member, list
// included, takes its empty value.
Result<SocketListResponse> DecodeSocketList(std::string_view json);

}  // namespace hostagent::protocol
