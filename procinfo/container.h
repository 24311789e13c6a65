// Whether the agent runs as a container guest. The verdict decides where the boot time comes
// from; it is computed once, on first use, and kept for the life of the process.
#pragma once

#include <string>

namespace hostagent::procinfo {

// The default path whose existence marks a host (not a guest) when the cgroup table is silent.
inline constexpr const char* kLxcVersionPath = "/usr/bin/lxc-version";

// Runs the checks afresh over the given roots, in order, the last one that applies deciding:
// procRoot/1/environ holding "container=lxc" says guest; a readable procRoot/self/cgroup with a
// line holding "lxc" or "docker" says guest, one holding "machine-rkt" (or, failing all three,
// an existing lxcVersionPath) says host; etcRoot/os-release with ID "coreos" says host.
bool DetectContainerGuest(const std::string& procRoot, const std::string& etcRoot,
                          const std::string& lxcVersionPath);

// The cached verdict for the current HOST_PROC and HOST_ETC roots; the first complete check is
// stored once under the exclusive side of a reader-writer lock and read under the shared side.
bool IsContainerGuest();

// Tests: forget the cached verdict so that the next use checks again.
void ResetContainerVerdictForTest();

}  // namespace hostagent::procinfo
