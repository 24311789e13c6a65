#include "cli/client/handler/os/identity.h"

#include <utility>

#include "cli/client/handler/os/os_release.h"
#include "pkg/json/encodable.h"
#include "pkg/text/ascii.h"
#include "procinfo/boot_time.h"
#include "procinfo/bounded_read.h"
#include "procinfo/root.h"

#ifndef HOSTAGENT_VERSION
#error "HOSTAGENT_VERSION must name the agent's version (set in this folder's CMakeLists.txt)"
#endif

namespace hostagent::handler {
namespace {

// machine-id, boot_id and osrelease hold one short line; a larger file is not one of them.
constexpr size_t kIdFileMax = 4096;
// os-release is a few hundred bytes; a larger one is not taken.
constexpr size_t kOsReleaseMax = size_t{64} << 10;

// The whole file, or "" when it cannot be read or is larger than maxBytes.
std::string ReadOrEmpty(const std::string& path, size_t maxBytes) {
  Result<std::string> r = procinfo::ReadFileBounded(path, maxBytes);
  return r.ok() ? std::move(r.value) : std::string();
}

std::string OsName(const std::string& etcRoot) {
  Result<std::string> r =
      procinfo::ReadFileBounded(procinfo::JoinPath(etcRoot, "os-release"), kOsReleaseMax);
  // The file under the configuration root, when it exists, is the only one read.
  if (r.err.Is(ErrorKind::kNotExist)) {
    r = procinfo::ReadFileBounded(FallbackOsReleasePath(etcRoot), kOsReleaseMax);
  }
  return r.ok() ? PrettyNameFrom(r.value) : std::string();
}

std::string UpTo(std::string_view s, size_t maxBytes) {
  return s.size() <= maxBytes ? std::string(s) : std::string();
}

}  // namespace

std::string_view AgentVersion() {
  return HOSTAGENT_VERSION;
}

std::string MachineIDFrom(std::string_view text) {
  std::string_view id = text::TrimSpace(text);
  return protocol::IsMachineID(id) ? std::string(id) : std::string();
}

std::string BootIDFrom(std::string_view text) {
  std::string_view id = text::TrimSpace(text);
  return protocol::IsBootID(id) ? std::string(id) : std::string();
}

std::string KernelReleaseFrom(std::string_view text) {
  return UpTo(text::TrimSpace(text), kIdentityTextRead);
}

std::string PrettyNameFrom(std::string_view osRelease) {
  return UpTo(OsReleaseValue(osRelease, "PRETTY_NAME"), kIdentityTextRead);
}

protocol::Identity ReadIdentity(const std::string& procRoot, const std::string& etcRoot) {
  using procinfo::JoinPath;
  protocol::Identity id;
  id.machineID = MachineIDFrom(ReadOrEmpty(JoinPath(etcRoot, "machine-id"), kIdFileMax));
  id.bootID = BootIDFrom(ReadOrEmpty(JoinPath(procRoot, "sys/kernel/random/boot_id"), kIdFileMax));
  id.agentVersion = std::string(AgentVersion());
  id.kernel =
      KernelReleaseFrom(ReadOrEmpty(JoinPath(procRoot, "sys/kernel/osrelease"), kIdFileMax));
  id.osName = OsName(etcRoot);
  Result<int64_t> boot = procinfo::StatBtime(procRoot);
  id.bootTime = boot.ok() && boot.value > 0 ? boot.value : 0;
  return id;
}

rpc::HandlerResult HandleGetIdentity(const Context&, const std::shared_ptr<rpc::RPCConn>&,
                                     const rpc::RPCRequest&) {
  return rpc::HandlerResult::Ok(
      json::Encodable::Of(ReadIdentity(procinfo::ProcRoot(), procinfo::EtcRoot())));
}

}  // namespace hostagent::handler
