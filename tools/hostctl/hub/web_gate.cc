// Who may use the web console, and what its clients may cost together. A request must name this
// hub in its Host header (and, from a browser's page, come from this hub's own origin), so that a
// page under a name that merely resolves here reads nothing. Without a token or client
// certificates, only the hub's own user and root may use it, told by the owner of the peer's
// socket as the control socket tells its clients. Connections are counted per client (an
// address, an IPv6 /64, a local user) so that cheap addresses cannot take every slot, and all
// clients share a bound on requests answered at once and on bytes of answers a second, so that
// many of them cannot stall the loop either.
#include <unistd.h>

#include "tools/hostctl/http/auth.h"
#include "tools/hostctl/http/peer.h"
#include "tools/hostctl/http/response.h"
#include "tools/hostctl/hub/web_server.h"

namespace hostagent::hostctl {

bool WebServer::webPeer(WebConn& c, int fd, const sockaddr_storage& peer) {
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) return false;
  c.local = http::AddressText(local);
  c.loopback = http::IsLoopback(reinterpret_cast<const sockaddr*>(&local), len);
  const bool onHost = http::IsLocalPeer(local, peer);
  if (onHost) c.uid = http::LocalPeerUid(local, peer);
  c.trusted = c.uid && http::WebUidAllowed(getuid(), *c.uid);
  c.group = http::ClientGroup(peer, onHost, c.uid);
  if (c.trusted) return true;
  size_t& held = webClients_[c.group];
  if (held >= limits_.maxWebPerClient) {
    loop_.logLimited("web-per-client " + c.group,
                     "web connection from " + c.address + " refused: its client (" + c.group +
                         ") holds " + std::to_string(held) + " already (--http-max-per-client)");
    if (held == 0) webClients_.erase(c.group);
    return false;
  }
  held++;
  return true;
}

bool WebServer::webGate(WebConn& c, const http::Request& req, bool headOnly) {
  if (!req.host.empty() && !webHosts_.AllowsHost(req.host, c.local, c.loopback)) {
    loop_.logLimited("web-host " + c.group, "web client " + c.address + ": foreign Host header");
    webError(c, 421,
             "this hub does not serve the name in the Host header; a name it is reached by "
             "is allowed with --http-allow-host",
             false, headOnly);
    return false;
  }
  if (!req.origin.empty() && !webHosts_.AllowsOrigin(req.origin, req.host, c.local, c.loopback)) {
    loop_.logLimited("web-origin " + c.group,
                     "web client " + c.address + ": foreign Origin header");
    webError(c, 403, "this hub does not answer pages of another origin", false, headOnly);
    return false;
  }
  const bool credential =
      !web_.token.empty() || (web_.tls != nullptr && web_.tls->requiresClientCertificate());
  if (!credential && !c.trusted) {
    loop_.logLimited("web-uid " + c.group, "web client " + c.address + " refused: " +
                                               (c.uid ? "uid " + std::to_string(*c.uid)
                                                      : std::string("its user is unknown")));
    webError(c, 403,
             c.uid ? "uid " + std::to_string(*c.uid) +
                         " may not use this console: without --http-token it serves the hub's "
                         "own user and root only"
                   : std::string("the user of this connection cannot be told; this console "
                                 "serves the hub's own user and root only, or a bearer token "
                                 "(--http-token)"),
             false, headOnly);
    return false;
  }
  const Clock::time_point t = Clock::now();
  const double rate = static_cast<double>(limits_.webBytesPerSecond);
  webBudget_ =
      std::min(rate, webBudget_ + std::chrono::duration<double>(t - webBudgetAt_).count() * rate);
  webBudgetAt_ = t;
  if (webBudget_ < 0) {
    loop_.logLimited("web-bytes", "web client " + c.address + " refused: over --http-bytes-rate");
    webRespond(c, 503, http::kJSON,
               http::ErrorBody("the console has sent all the bytes a second it may "
                               "(--http-bytes-rate); try again in a moment"),
               req.keepAlive, headOnly, {{"Retry-After", "1"}});
    return false;
  }
  size_t busy = 0;
  for (const auto& [serial, other] : webs_) {
    if (other.get() != &c && (!other->out.empty() || other->searching)) busy++;
  }
  if (busy >= limits_.maxWebBusy) {
    loop_.logLimited("web-busy", "web client " + c.address + " refused: " + std::to_string(busy) +
                                     " requests are being answered (--http-max-busy)");
    webRespond(c, 503, http::kJSON,
               http::ErrorBody(std::to_string(busy) +
                               " requests are being answered (--http-max-busy); try again "
                               "shortly"),
               req.keepAlive, headOnly, {{"Retry-After", "1"}});
    return false;
  }
  return true;
}

void WebServer::webSpent(size_t bytes) {
  webBudget_ -= static_cast<double>(bytes);
}

}  // namespace hostagent::hostctl
