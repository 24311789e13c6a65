// Damaged sock_diag replies, as one table of cases for every reader of the kernel's replies:
// each case changes the datagrams of real replies on their way (through RelaySource) and says
// whether the damage is to be logged and whether the text tables then serve.
#pragma once

#include <linux/inet_diag.h>
#include <linux/netlink.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <utility>

#include "procinfo/sock_diag.h"
#include "tests/procinfo/diag_fixture.h"

namespace hostagent::procinfo::testing {

// Calls fn(header, offset) for each whole message of a datagram; fn may change the header.
inline void ForEachMessage(std::string& d, const std::function<void(nlmsghdr&, size_t)>& fn) {
  size_t at = 0;
  while (at + sizeof(nlmsghdr) <= d.size()) {
    nlmsghdr h;
    std::memcpy(&h, d.data() + at, sizeof h);
    if (h.nlmsg_len < sizeof h) return;
    fn(h, at);
    std::memcpy(d.data() + at, &h, sizeof h);
    at += (h.nlmsg_len + 3) & ~3u;
  }
}

// The first record message of a datagram, or 0 bytes when it has none.
inline size_t FirstMessageLength(const std::string& d) {
  if (d.size() < sizeof(nlmsghdr)) return 0;
  nlmsghdr h;
  std::memcpy(&h, d.data(), sizeof h);
  return h.nlmsg_type == NLMSG_DONE || h.nlmsg_type == NLMSG_ERROR ? 0 : h.nlmsg_len;
}

using Change = RelaySource::Change;

// Whether the request asks for `part`. A request for every TCP socket (a host's listing) asks
// for the listeners and for the other TCP sockets alike, so that one table serves both readers.
inline bool Asks(const Asked& a, DiagPart part) {
  const DiagPart asked = RelaySource::PartOf(a);
  if (asked == part) return true;
  return asked == DiagPart::kTcpAll &&
         (part == DiagPart::kTcpListen || part == DiagPart::kTcpOther);
}

// Changes the first datagram of every reply to a request for `part`.
inline Change OnFirst(DiagPart part, std::function<void(const Asked&, std::string&)> fn) {
  return [part, fn](const Asked& a, size_t n, std::string& d) {
    if (n == 0 && Asks(a, part)) fn(a, d);
  };
}

struct DamageCase {
  const char* name;
  std::function<Change()> make;  // a fresh change for each run
  bool broken;                   // a line is logged and the text tables serve
  bool text;                     // the text tables serve
  bool refuse = false;           // no channel at all
};

inline void PrintTo(const DamageCase& c, std::ostream* os) {
  *os << c.name;
}

// A change without state of its own.
inline std::function<Change()> Same(Change change) {
  return [change] { return change; };
}

// Cuts the reply after its first record and appends `end` (made for the request).
inline Change EndAfterFirstRecord(DiagPart part, std::function<std::string(const Asked&)> end) {
  return OnFirst(part, [end](const Asked& a, std::string& d) {
    size_t first = FirstMessageLength(d);
    if (first != 0) d = d.substr(0, (first + 3) & ~size_t{3}) + end(a);
  });
}

inline void FlagInterrupted(std::string& d) {
  ForEachMessage(d, [](nlmsghdr& h, size_t) { h.nlmsg_flags |= NLM_F_DUMP_INTR; });
}

inline const DamageCase kDamageCases[] = {
    {"CutMessage", Same(OnFirst(DiagPart::kTcpListen, [](auto&, std::string& d) { d.resize(40); })),
     true, true},
    {"DatagramLargerThanItsBuffer",
     Same(OnFirst(DiagPart::kUdp4, [](auto&, std::string& d) { d.resize(kDiagBufferSize + 1); })),
     true, true},
    {"GarbledLength",
     Same(OnFirst(DiagPart::kTcpListen,
                  [](auto&, std::string& d) {
                    ForEachMessage(d, [](nlmsghdr& h, size_t at) {
                      if (at == 0) h.nlmsg_len = 3;
                    });
                  })),
     true, true},
    {"ErrorPartWay",
     Same(EndAfterFirstRecord(DiagPart::kUdp4,
                              [](const Asked& a) { return ErrorReply(a.seq, -EIO); })),
     true, true},
    {"FailedDumpPartWayInTheConnections",
     Same(EndAfterFirstRecord(DiagPart::kTcpOther,
                              [](const Asked& a) { return Done(a.seq, -ENOBUFS); })),
     true, true},
    {"InterruptedEveryTime", Same([](const Asked& a, size_t, std::string& d) {
       if (Asks(a, DiagPart::kTcpListen)) FlagInterrupted(d);
     }),
     true, true},
    {"InterruptedOnce",
     [] {
       auto firstSeq = std::make_shared<uint32_t>(0);
       return [firstSeq](const Asked& a, size_t, std::string& d) {
         if (!Asks(a, DiagPart::kTcpListen)) return;
         if (*firstSeq == 0) *firstSeq = a.seq;
         if (a.seq == *firstSeq) FlagInterrupted(d);
       };
     },
     false, false},
    {"UnknownAttributes", Same([](const Asked&, size_t, std::string& d) {
       // The first record of each datagram grows an attribute of a type no kernel has sent
       // yet (one only, so that the datagram still fits the buffer).
       std::string out;
       ForEachMessage(d, [&](nlmsghdr& h, size_t at) {
         std::string msg = d.substr(at, h.nlmsg_len);
         if (at == 0 && h.nlmsg_type != NLMSG_DONE && h.nlmsg_type != NLMSG_ERROR) {
           msg = Pad4(msg) + Attr(0x3FF0, "future");
           uint32_t len = static_cast<uint32_t>(msg.size());
           std::memcpy(msg.data(), &len, sizeof len);
         }
         out += Pad4(msg);
       });
       d = out;
     }),
     false, false},
    {"FamilyUnknownToTheKernel",
     Same(OnFirst(DiagPart::kUdp6,
                  [](const Asked& a, std::string& d) { d = ErrorReply(a.seq, -ENOENT); })),
     false, true},
    {"UnixDomainUnknownToTheKernel", Same([](const Asked& a, size_t, std::string& d) {
       if (a.family != AF_UNIX) return;
       d = a.dump ? Done(a.seq, -ENOENT) : ErrorReply(a.seq, -ENOENT);
     }),
     false, true},
    {"NoChannel", nullptr, false, true, true},
};

// The source a case reads through: `inner` with the case's change on its replies, or one that
// gives no channel at all.
inline std::shared_ptr<DiagSource> DamagedSource(const DamageCase& c,
                                                 std::shared_ptr<DiagSource> inner) {
  struct Refuse : DiagSource {
    std::unique_ptr<DiagChannel> Open(const std::string&, int) override { return nullptr; }
  };
  if (c.refuse) return std::make_shared<Refuse>();
  return std::make_shared<RelaySource>(std::move(inner), c.make());
}

}  // namespace hostagent::procinfo::testing
