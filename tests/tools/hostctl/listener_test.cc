#include "tools/hostctl/link/listener.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "tests/support/loopback.h"

namespace hostagent::hostctl {
namespace {

// The console's own rules over the shared split, and its own error texts.
TEST(ParseListenAddress, HostPortAndErrorTexts) {
  struct Case {
    std::string_view in;
    std::string_view host;
    uint16_t port;
    std::string_view err;  // empty: accepted
  } cases[] = {
      {"127.0.0.1:7071", "127.0.0.1", 7071, ""},
      {":0", "", 0, ""},
      {"[::1]:65535", "::1", 65535, ""},
      {"localhost:00080", "localhost", 80, ""},
      // Brackets inside an unbracketed host are the resolver's to refuse.
      {"a]:80", "a]", 80, ""},
      {"[a[b]:80", "a[b", 80, ""},
      {"host", "", 0, R"(bad listen address "host": missing port)"},
      {"[::1]", "", 0, R"(bad listen address "[::1]": missing port)"},
      {"[::1]x:80", "", 0, R"(bad listen address "[::1]x:80": missing port)"},
      {"[abc", "", 0, R"(bad listen address "[abc": missing ']')"},
      {"[::1", "", 0, R"(bad listen address "[::1": missing ']')"},
      {"[]:80", "", 0, R"(bad listen address "[]:80": empty host in brackets)"},
      {"[]:80:90", "", 0, R"(bad listen address "[]:80:90": empty host in brackets)"},
      {"::1:80", "", 0,
       R"(bad listen address "::1:80": an IPv6 address needs brackets, as in [::1]:7071)"},
      {"[::1]:80:90", "", 0,
       R"(bad listen address "[::1]:80:90": the port must be a number from 0 to 65535)"},
      {"[::1]:8]0", "", 0,
       R"(bad listen address "[::1]:8]0": the port must be a number from 0 to 65535)"},
      {"h:65536", "", 0,
       R"(bad listen address "h:65536": the port must be a number from 0 to 65535)"},
      {"h:000080", "", 0,
       R"(bad listen address "h:000080": the port must be a number from 0 to 65535)"},
      {"h:", "", 0, R"(bad listen address "h:": the port must be a number from 0 to 65535)"},
      {"h:http", "", 0,
       R"(bad listen address "h:http": the port must be a number from 0 to 65535)"},
  };
  for (const Case& tc : cases) {
    Result<ListenAddress> r = ParseListenAddress(tc.in);
    EXPECT_EQ(r.err.message(), tc.err) << tc.in;
    EXPECT_EQ(r.value.host, tc.host) << tc.in;
    EXPECT_EQ(r.value.port, tc.port) << tc.in;
  }
}

// True when a connection to the loopback address of `family` at `port` is accepted.
bool Dials(int family, uint16_t port) {
  int fd = support::DialLoopback(port, family);
  if (fd < 0) return false;
  close(fd);
  return true;
}

bool HostHasIPv6() {
  return support::LoopbackServer(0, AF_INET6).ok();
}

// Every interface means both families, and the line the operator sees says so.
TEST(Listener, EveryInterfaceListensOnBothFamilies) {
  if (!HostHasIPv6()) GTEST_SKIP() << "no IPv6 on this host";
  auto l = Listener::Listen(":0");
  ASSERT_TRUE(l.ok()) << l.err.message();
  const uint16_t port = l.value->port();
  const std::string p = std::to_string(port);
  EXPECT_EQ(l.value->Describe(), ":" + p + " (IPv4 and IPv6)");
  EXPECT_EQ(l.value->AgentAddress(), "127.0.0.1:" + p);
  EXPECT_TRUE(Dials(AF_INET, port));
  EXPECT_TRUE(Dials(AF_INET6, port));

  // A numeric address needs no note.
  auto v4 = Listener::Listen("127.0.0.1:0");
  ASSERT_TRUE(v4.ok()) << v4.err.message();
  EXPECT_EQ(v4.value->Describe(), "127.0.0.1:" + std::to_string(v4.value->port()));
}

// When another program holds the port on one of the addresses, the console refuses to listen
// on the others: an agent dialling that address would reach the other program instead. The
// error names the address once, and the failing one only when it differs from the one given.
TEST(Listener, PortTakenOnAnyAddressIsAnErrorNamingItOnce) {
  struct Case {
    int takenFamily;
    std::string listen;  // "P" stands for the taken port
    std::string err;
  } cases[] = {
      {AF_INET, ":P", "cannot listen on :P at 0.0.0.0:P: address already in use"},
      {AF_INET6, ":P", "cannot listen on :P at [::]:P: address already in use"},
      {AF_INET, "127.0.0.1:P", "cannot listen on 127.0.0.1:P: address already in use"},
      {AF_INET6, "[::1]:P", "cannot listen on [::1]:P: address already in use"},
      {AF_INET6, "[0:0::1]:P", "cannot listen on [0:0::1]:P at [::1]:P: address already in use"},
  };
  const bool v6 = HostHasIPv6();
  for (const Case& tc : cases) {
    if (tc.takenFamily == AF_INET6 && !v6) continue;
    support::LoopbackServer other(0, tc.takenFamily);
    ASSERT_TRUE(other.ok());
    const std::string p = std::to_string(other.Port());
    auto withPort = [&](std::string s) {
      for (size_t at = s.find('P'); at != std::string::npos; at = s.find('P', at + p.size())) {
        s.replace(at, 1, p);
      }
      return s;
    };
    auto l = Listener::Listen(withPort(tc.listen));
    EXPECT_FALSE(l.ok()) << tc.listen << " listened on " << (l.ok() ? l.value->Describe() : "");
    EXPECT_EQ(l.err.message(), withPort(tc.err)) << tc.listen;
  }
}

TEST(Listener, OtherFailuresNameTheAddressOnce) {
  // TEST-NET-1 is on no interface of this host.
  auto l = Listener::Listen("192.0.2.1:0");
  ASSERT_FALSE(l.ok());
  EXPECT_EQ(l.err.message(), "cannot listen on 192.0.2.1:0: cannot assign requested address");

  auto bad = Listener::Listen("127.0.0.1");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.err.message(), R"(bad listen address "127.0.0.1": missing port)");
}

}  // namespace
}  // namespace hostagent::hostctl
