// Host name lookups of the static agent.
#pragma once

#include "pkg/errors/error.h"

namespace hostagent::agent {

// Makes every later host name lookup of this process (getaddrinfo) consult /etc/hosts and then
// DNS, as set in /etc/resolv.conf, whatever the "hosts:" line of /etc/nsswitch.conf names, and
// stops the C library from re-reading that file.
//
// A statically linked glibc has the files and dns sources built in but still loads any other
// source the host names there (myhostname, resolve, mdns4_minimal, sss, ...) as a shared module.
// That module, and the host's libc.so.6 that it pulls in, come from a different glibc than the
// one linked into the agent, in the same process: the static agent calls this first, before any
// thread exists, so no such module is ever loaded.
Error KeepHostLookupsBuiltIn();

}  // namespace hostagent::agent
