// The sock_diag reply parser on hand-made replies: what it passes on, and where a reply out of
// place is refused or broken rather than read.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "procinfo/sock_diag_parse.h"
#include "tests/procinfo/diag_fixture.h"

namespace hostagent::procinfo {
namespace {

using namespace testing;  // NOLINT: the fixture's builders

// Replies are built with this sequence number and the parser is told to expect it;
// MessageOfAnotherRequest sends kSeq + 1 and has to end as kBroken.
constexpr uint32_t kSeq = 9;
constexpr uint32_t kAsked = 4242;  // the inode of a lookup

// Turns what the parser hands over into lines of text, so that a case can compare the kind, the
// order and the number of records in one go.
struct Collect : DiagSink {
  void OnInet(const DiagInet& s) override {
    seen.push_back("inet " + std::to_string(s.inode) + " " + AddrText(s.local) + ":" +
                   std::to_string(s.local.port) + " " + AddrText(s.remote) + ":" +
                   std::to_string(s.remote.port) + " " + std::to_string(s.state));
  }
  void OnUnix(const DiagUnix& s) override {
    // The brackets depend on hasName, so a socket without a name reads "unix 301 2" and cannot be
    // mistaken for one whose name is empty.
    seen.push_back("unix " + std::to_string(s.inode) + " " + std::to_string(s.type) +
                   (s.hasName ? " [" + std::string(s.name) + "]" : ""));
  }
  std::vector<std::string> seen;
};

const InetSock kListener{AF_INET, 10, 100, "127.0.0.1", 22, "0.0.0.0", 0};
const InetSock kMapped{AF_INET6, 1, 101, "::ffff:10.0.0.1", 8080, "::ffff:10.0.0.2", 50000};
// The length 4 is needed because the name starts with a NUL byte; without it the string would end
// up empty.
const UnixSock kNamed{SOCK_STREAM, 300, std::string("\0abc", 4)};

// TCP replies carry the type TCPDIAG_GETSOCK and the UDP ones SOCK_DIAG_BY_FAMILY.
// UnexpectedMessageType rests on that difference when it gives a Udp() message to a TCP part.
std::string Tcp(const InetSock& s, const std::string& attrs = "", uint16_t flags = NLM_F_MULTI) {
  return Message(TCPDIAG_GETSOCK, kSeq, InetBody(s, attrs), flags);
}
std::string Udp(const InetSock& s) {
  return Message(SOCK_DIAG_BY_FAMILY, kSeq, InetBody(s));
}
std::string Unix(const UnixSock& s, const std::string& attrs = "") {
  return Message(SOCK_DIAG_BY_FAMILY, kSeq, UnixBody(s, attrs));
}
// Cutting a finished message leaves the length in its header as it was, so the header then claims
// too much. Cutting a body before Message() wraps it gives a whole message around a short record
// instead.
std::string Cut(std::string s, size_t keep) {
  s.resize(keep);
  return s;
}
// A message whose header claims more than it holds.
std::string LongerThanSent(std::string s) {
  // A netlink header starts with its 32-bit total length, so overwriting the first four bytes
  // makes the message claim 64 bytes that the datagram does not have.
  uint32_t len = static_cast<uint32_t>(s.size() + 64);
  std::memcpy(s.data(), &len, sizeof len);
  return s;
}

struct Case {
  const char* name;
  DiagPart part;
  // One string is one datagram: messages joined with + arrive together, while those separated by a
  // comma reach the parser in separate calls.
  std::vector<std::string> datagrams;
  DiagEnd end;
  // Holds for failing cases too: records read before the fault stay delivered, as in
  // ErrorPartWayIsBroken.
  std::vector<std::string> seen;
  bool interrupted = false;
};

// GoogleTest finds this overload by the argument's namespace and prints the case name instead of
// the raw bytes of the struct.
void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

const std::string kListenerSeen = "inet 100 127.0.0.1:22 0.0.0.0:0 10";
const std::string kMappedSeen = "inet 101 10.0.0.1:8080 10.0.0.2:50000 1";

// Has to stay below the sockets and the expected texts, since globals of one file are built in
// order of definition and the builders read them. The sizes are chosen against the kernel's
// structs: 40 bytes of a message are its 16-byte header and 24 bytes of record, 9 bytes are less
// than a header, a 40-byte record is shorter than inet_diag_msg, an attribute of 4 + 8 bytes is
// cut to 7, and a name of 109 bytes is one more than sun_path holds.
const Case kCases[] = {
    {"DumpOverTwoDatagrams",
     DiagPart::kTcpListen,
     {Tcp(kListener), Tcp(kMapped) + Done(kSeq)},
     DiagEnd::kDone,
     {kListenerSeen, kMappedSeen}},
    {"SocketsWithoutInodeAreNotPassedOn",
     DiagPart::kTcpOther,
     {Tcp(InetSock{AF_INET, 6, 0}) + Tcp(kListener) + Done(kSeq)},
     DiagEnd::kDone,
     {kListenerSeen}},
    {"UnknownAttributesAreSkipped",
     DiagPart::kTcpListen,
     {Tcp(kListener, Attr(INET_DIAG_SHUTDOWN, "\x03") + Attr(250, std::string(9, 'x'))) +
      Done(kSeq)},
     DiagEnd::kDone,
     {kListenerSeen}},
    {"UnixNameAndUnknownAttribute",
     DiagPart::kUnix,
     {Unix(kNamed, Attr(UNIX_DIAG_PEER, "\1\0\0\0")) + Unix(UnixSock{SOCK_DGRAM, 301, {}}) +
      Done(kSeq)},
     DiagEnd::kDone,
     {"unix 300 1 [" + std::string("\0abc", 4) + "]", "unix 301 2"}},
    {"LookupFindsItsInode",
     DiagPart::kUnixInode,
     {Message(SOCK_DIAG_BY_FAMILY, kSeq, UnixBody(UnixSock{SOCK_SEQPACKET, kAsked, {}}), 0)},
     DiagEnd::kDone,
     {"unix 4242 5"}},
    {"LookupOfNoUnixSocket",
     DiagPart::kUnixInode,
     {ErrorReply(kSeq, -ENOENT)},
     DiagEnd::kNotFound,
     {}},
    {"LookupAnsweredWithAnotherInode",
     DiagPart::kUnixInode,
     {Message(SOCK_DIAG_BY_FAMILY, kSeq, UnixBody(UnixSock{SOCK_STREAM, kAsked + 1, {}}), 0)},
     DiagEnd::kBroken,
     {}},
    {"ErrorBeforeAnyRecordIsARefusal",
     DiagPart::kUdp4,
     {ErrorReply(kSeq, -ENOENT)},
     DiagEnd::kRefused,
     {}},
    {"FailedDumpBeforeAnyRecordIsARefusal",
     DiagPart::kUdp6,
     {Done(kSeq, -ENOENT)},
     DiagEnd::kRefused,
     {}},
    {"ErrorPartWayIsBroken",
     DiagPart::kTcpListen,
     {Tcp(kListener), ErrorReply(kSeq, -EBUSY)},
     DiagEnd::kBroken,
     {kListenerSeen}},
    {"FailedDumpPartWayIsBroken",
     DiagPart::kTcpListen,
     {Tcp(kListener) + Done(kSeq, -ENOBUFS)},
     DiagEnd::kBroken,
     {kListenerSeen}},
    {"InterruptedDumpIsReadToItsEnd",
     DiagPart::kTcpListen,
     {Tcp(kListener, "", NLM_F_MULTI | NLM_F_DUMP_INTR) + Done(kSeq)},
     DiagEnd::kDone,
     {kListenerSeen},
     true},
    {"TruncatedMessage", DiagPart::kTcpListen, {Cut(Tcp(kListener), 40)}, DiagEnd::kBroken, {}},
    {"TruncatedHeader",
     DiagPart::kTcpListen,
     {Tcp(kListener) + Cut(Done(kSeq), 9)},
     DiagEnd::kBroken,
     {kListenerSeen}},
    {"MessageLongerThanItsDatagram",
     DiagPart::kTcpListen,
     {LongerThanSent(Tcp(kListener))},
     DiagEnd::kBroken,
     {}},
    {"RecordShorterThanItsStruct",
     DiagPart::kTcpListen,
     {Message(TCPDIAG_GETSOCK, kSeq, Cut(InetBody(kListener), 40))},
     DiagEnd::kBroken,
     {}},
    {"AttributeOverrunsItsRecord",
     DiagPart::kTcpListen,
     {Message(TCPDIAG_GETSOCK, kSeq, InetBody(kListener) + Cut(Attr(250, "abcdefgh"), 7))},
     DiagEnd::kBroken,
     {}},
    {"UnixNameLongerThanAnAddress",
     DiagPart::kUnix,
     {Unix(UnixSock{SOCK_STREAM, 302, std::string(109, 'n')})},
     DiagEnd::kBroken,
     {}},
    {"UnixRecordWithTwoNames",
     DiagPart::kUnix,
     {Unix(kNamed, Attr(UNIX_DIAG_NAME, "/x"))},
     DiagEnd::kBroken,
     {}},
    {"UdpRecordOfTheOtherFamily", DiagPart::kUdp4, {Udp(kMapped)}, DiagEnd::kBroken, {}},
    {"InetRecordInAUnixDump",
     DiagPart::kUnix,
     {Message(SOCK_DIAG_BY_FAMILY, kSeq, InetBody(kListener))},
     DiagEnd::kBroken,
     {}},
    {"MessageOfAnotherRequest",
     DiagPart::kTcpListen,
     {Message(TCPDIAG_GETSOCK, kSeq + 1, InetBody(kListener))},
     DiagEnd::kBroken,
     {}},
    {"UnexpectedMessageType", DiagPart::kTcpListen, {Udp(kListener)}, DiagEnd::kBroken, {}},
    {"DataAfterTheEnd", DiagPart::kTcpListen, {Done(kSeq) + Tcp(kListener)}, DiagEnd::kBroken, {}},
    {"Acknowledgement", DiagPart::kUdp4, {ErrorReply(kSeq, 0)}, DiagEnd::kBroken, {}},
    {"EmptyDatagram", DiagPart::kUdp4, {""}, DiagEnd::kBroken, {}},
};

class DiagParseTest : public ::testing::TestWithParam<Case> {};

TEST_P(DiagParseTest, Reply) {
  const Case& c = GetParam();
  Collect sink;
  // Shared by all datagrams of a case, since an error reply is kRefused before the first record
  // but kBroken after one, even when that record came in an earlier datagram.
  DiagProgress progress;
  DiagEnd end = DiagEnd::kMore;
  for (const std::string& d : c.datagrams) {
    // A heap copy of exactly the datagram's size lets a memory checker notice a read past the end;
    // a std::string has a NUL after its data that would hide a read one byte too far.
    std::vector<uint8_t> exact(d.begin(), d.end());
    end = ParseDiagDatagram(exact.data(), exact.size(), c.part, kSeq, kAsked, progress, sink);
    // Anything but kMore is final, so the parser is not called again after it.
    if (end != DiagEnd::kMore) break;
  }
  EXPECT_EQ(static_cast<int>(end), static_cast<int>(c.end));
  EXPECT_EQ(sink.seen, c.seen);
  EXPECT_EQ(progress.interrupted, c.interrupted);
  // These two ends must come with a reason. A lookup that finds nothing (kNotFound) is an ordinary
  // answer and is not checked for one.
  if (end == DiagEnd::kBroken || end == DiagEnd::kRefused) {
    EXPECT_FALSE(progress.why.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(SockDiag, DiagParseTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace hostagent::procinfo
