// A peer that is gone for good: once a write finds the connection reset or closed both ways,
// requests still queued in the socket are not read, since none of them could be answered.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <variant>

#include "pkg/rpc/stream.h"
#include "tests/pkg/rpc/socket_peer.h"
#include "tests/support/frames.h"
#include "tests/support/loopback.h"

namespace hostagent::rpc {
namespace {

using support::Frame;
using support::WriteAll;

const std::string kPing = Frame(R"({"jsonrpc":"2.0","id":1,"method":"ping"})");

// A connected loopback TCP pair: first the agent's end, then the peer's.
std::pair<int, int> TcpPair() {
  support::LoopbackServer server;
  EXPECT_TRUE(server.ok());
  int agent = support::DialLoopback(server.Port());
  EXPECT_GE(agent, 0);
  int peer = server.Accept();
  return {agent, peer};
}

OutgoingMessage Heartbeat() {
  OutgoingMessage m;
  m.kind = OutgoingMessage::Kind::kNotification;
  m.method = "system.heartbeat";
  return m;
}

// Writes until the stream reports the peer's end gone (the first write after a reset may
// still be accepted by the kernel).
Error WriteUntilFailed(MessageStream& stream) {
  Error err;
  for (int i = 0; i < 100 && !err; ++i) {
    err = stream.WriteMessage(Heartbeat());
    if (!err) ::usleep(10000);
  }
  return err;
}

TEST(MessageStreamPeerGoneTest, ResetPeerWithQueuedRequests) {
  auto [agent, peer] = TcpPair();
  ASSERT_GE(peer, 0);
  MessageStream stream(agent);
  ASSERT_TRUE(WriteAll(peer, kPing + kPing + kPing));
  // The first request is read and handled while the peer is still there.
  ASSERT_TRUE(stream.ReadMessage().ok());
  linger lg{1, 0};
  ::setsockopt(peer, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  ::close(peer);
  Error werr = WriteUntilFailed(stream);
  ASSERT_TRUE(werr) << "the writes to a reset peer did not fail";

  Result<Message> next = stream.ReadMessage();
  EXPECT_FALSE(next.ok()) << "a request queued before the reset was still read";
  EXPECT_NE(next.err.message().find("read: "), std::string::npos) << next.err.message();
}

TEST(MessageStreamPeerGoneTest, ClosedUnixPeerWithQueuedRequests) {
  testing::SocketPair sp;
  MessageStream stream(sp.TakeAgent());
  ASSERT_TRUE(WriteAll(sp.peer(), kPing + kPing));
  sp.ClosePeer();
  ASSERT_TRUE(WriteUntilFailed(stream));
  EXPECT_FALSE(stream.ReadMessage().ok());
}

TEST(MessageStreamPeerGoneTest, HalfClosedPeersAreStillRead) {
  // A peer that shut only one side is still there: its requests are read.
  for (int how : {SHUT_WR, SHUT_RD}) {
    SCOPED_TRACE(how == SHUT_WR ? "peer stopped sending" : "peer stopped reading");
    testing::SocketPair sp;
    MessageStream stream(sp.TakeAgent());
    ASSERT_TRUE(WriteAll(sp.peer(), kPing + kPing));
    ::shutdown(sp.peer(), how);
    // Writes fail only when the peer stopped reading.
    EXPECT_EQ(static_cast<bool>(stream.WriteMessage(Heartbeat())), how == SHUT_RD);
    EXPECT_TRUE(stream.ReadMessage().ok());
    EXPECT_TRUE(stream.ReadMessage().ok());
    if (how == SHUT_WR) {
      EXPECT_FALSE(stream.ReadMessage().ok());
    }
  }
}

}  // namespace
}  // namespace hostagent::rpc
