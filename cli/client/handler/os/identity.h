// The "system.identity" handler: which machine, which boot, which agent, kernel and system.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/context/context.h"
#include "pkg/protocol/records.h"
#include "pkg/rpc/conn.h"
#include "pkg/rpc/message.h"
#include "pkg/rpc/router/router.h"

namespace hostagent::handler {

// The agent's version as the build names it (the project's version, "0.1.0").
std::string_view AgentVersion();

// The longest kernel release or system name taken, in bytes. The writer turns each byte that is
// not UTF-8 into the three bytes of U+FFFD, so even such a text stays within what the console's
// decoder takes.
inline constexpr size_t kIdentityTextRead = protocol::kIdentityTextMax / 3;

// The checks on each file's bytes; each gives "" (or 0) for whatever does not pass.
// machine-id: the text without surrounding white space, when it is a machine id.
std::string MachineIDFrom(std::string_view text);
// boot_id: the text without surrounding white space, when it is a boot id.
std::string BootIDFrom(std::string_view text);
// osrelease: the text without surrounding white space, up to kIdentityTextRead bytes.
std::string KernelReleaseFrom(std::string_view text);
// os-release: its PRETTY_NAME, up to kIdentityTextRead bytes.
std::string PrettyNameFrom(std::string_view osRelease);

// Reads every fact afresh:
// - machine_id from etcRoot/machine-id;
// - boot_id from procRoot/sys/kernel/random/boot_id;
// - kernel from procRoot/sys/kernel/osrelease, so that one root gives every fact of the kernel
//   and its boot;
// - os_name from etcRoot/os-release or, only when that file does not exist,
//   FallbackOsReleasePath(etcRoot);
// - boot_time from the btime line of procRoot/stat, 0 when it is missing, does not parse or is
//   negative.
// A file that cannot be read, or is larger than its cap, gives "" (or 0). Never fails.
protocol::Identity ReadIdentity(const std::string& procRoot, const std::string& etcRoot);

// Answers with ReadIdentity over HOST_PROC and HOST_ETC as they are now; never fails. The
// context, connection and params are not looked at.
rpc::HandlerResult HandleGetIdentity(const Context& ctx, const std::shared_ptr<rpc::RPCConn>& conn,
                                     const rpc::RPCRequest& req);

}  // namespace hostagent::handler
