// Who is at the other end of a web connection: whether the peer runs on this host, which user
// owns its socket (the kernel's sock_diag answer for the peer's own end of the TCP connection),
// and the group of clients it is counted in for the per-client bounds.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <optional>
#include <string>

#include "pkg/errors/error.h"

namespace hostagent::hostctl::http {

// Whether the peer is on this host: its address is a loopback one or the very address it
// connected to.
bool IsLocalPeer(const sockaddr_storage& local, const sockaddr_storage& peer);

// The uid that owns the peer's end of the TCP connection whose ends are `local` (this side) and
// `peer`, both on this host; nullopt when the kernel does not tell (no sock_diag, the peer gone).
// One exact lookup, answered before the request's send returns: it never waits on the network.
std::optional<uid_t> LocalPeerUid(const sockaddr_storage& local, const sockaddr_storage& peer);

// Whether LocalPeerUid works here: a connection of this process's own over loopback is looked
// up and must be found as this user's. The error says why not.
Error ProbePeerUid();

// Whether a local peer of `uid` may use the web console of a hub of user `hubUid` without a
// token: the same user, or root, as on the control socket.
bool WebUidAllowed(uid_t hubUid, uid_t uid);

// The group a client is counted in for the per-client bounds, as addresses are cheap: a local
// peer by its uid ("uid 1000"; "local" when unknown, as every loopback address is one host),
// IPv4 by address, IPv6 by its /64 ("2001:db8:1:2::/64").
std::string ClientGroup(const sockaddr_storage& peer, bool local, std::optional<uid_t> uid);

// The text of an address without its port ("127.0.0.1", "::1"); an IPv4 address mapped into
// IPv6 as the IPv4 one.
std::string AddressText(const sockaddr_storage& a);

}  // namespace hostagent::hostctl::http
