// Decoders of what the agent sends back, for the side that asks (the operator console). The
// agent is a peer: every member is checked for its type and range, and a result that does not fit
// is an error, never a crash. Members that are missing take their empty value.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/errors/error.h"
#include "pkg/protocol/records.h"

namespace hostagent::protocol {

// The result of "process.scan".
Result<ScanResponse> DecodeScanResult(std::string_view json);

// The params of a "system.heartbeat" notification.
Result<HeartbeatRequest> DecodeHeartbeat(std::string_view json);

// The result of "system.identity". Beyond the types, every text must be at most
// kIdentityTextMax bytes, machine_id "" or a machine id (IsMachineID), and boot_id "" or a boot id
// (IsBootID). Members the record does not know are skipped.
Result<Identity> DecodeIdentity(std::string_view json);

// A result that must be a JSON string (the answer to "ping").
Result<std::string> DecodeStringResult(std::string_view json);

// The members of a result object in order, as key and shown value: a string's text, any other
// value's JSON text.
Result<std::vector<std::pair<std::string, std::string>>> DecodeObjectMembers(std::string_view json);

}  // namespace hostagent::protocol
