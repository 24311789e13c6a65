// The console's side of one agent connection: what an agent can make it hold and read.
#include "tools/hostctl/link/session.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <variant>

#include "pkg/json/encodable.h"
#include "tests/tools/hostctl/fake_agent.h"

namespace hostagent::hostctl {
namespace {

using namespace fake;

// A fake agent dialled in and the console's session on the accepted socket.
struct Link {
  Link() {
    listener = ListenLoopback();
    agent = std::make_unique<FakeAgent>(listener->port());
    auto accepted = listener->Accept(std::chrono::steady_clock::now() + kWait, interrupt, {});
    if (!accepted.ok()) std::abort();
    session = std::make_unique<Session>(accepted.value.fd, interrupt);
  }

  Interrupt interrupt;
  std::unique_ptr<Listener> listener;
  std::unique_ptr<FakeAgent> agent;
  std::unique_ptr<Session> session;
};

std::string Notification(int n, size_t pad) {
  return R"({"method":"flood","params":[)" + std::to_string(n) + ",\"" + std::string(pad, 'x') +
         "\"]}";
}

// Polls until the inbox has stopped growing at `limit` messages or `bytes` bytes.
bool WaitInboxFull(Session& s, size_t messages, size_t bytes) {
  auto deadline = std::chrono::steady_clock::now() + kWait;
  while (std::chrono::steady_clock::now() < deadline) {
    Session::InboxStats st = s.Inbox();
    if (st.messages >= messages || st.bytes + bytes + 64 > kInboxBytes) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// An agent that floods notifications, with nobody taking them, fills the inbox up to its bound
// and no further; every message still arrives, in order, once the console takes them.
TEST(Session, FloodingAgentFillsTheInboxOnlyToItsBound) {
  struct Case {
    const char* name;
    size_t pad;  // bytes of filler per notification
    int count;
  };
  const Case cases[] = {
      {"many small messages", 16, static_cast<int>(kInboxMessages) * 4},
      {"large messages", 512 * 1024, static_cast<int>(kInboxBytes / (512 * 1024)) * 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Link link;
    std::thread flood([&] {
      for (int i = 0; i < c.count; i++) {
        if (!link.agent->SendBody(Notification(i, c.pad))) return;
      }
    });
    ASSERT_TRUE(WaitInboxFull(*link.session, kInboxMessages, c.pad));
    for (int i = 0; i < c.count; i++) {
      Event ev = link.session->Next(std::chrono::steady_clock::now() + kWait);
      ASSERT_EQ(ev.kind, Event::Kind::kMessage) << "message " << i;
      auto& req = std::get<rpc::RPCRequest>(ev.message);
      ASSERT_EQ(req.params->substr(0, std::to_string(i).size() + 2), "[" + std::to_string(i) + ",");
    }
    flood.join();
    Session::InboxStats st = link.session->Inbox();
    EXPECT_LE(st.peakMessages, kInboxMessages);
    // One message may go past the byte bound only when it is alone in the inbox.
    EXPECT_LE(st.peakBytes, std::max<size_t>(kInboxBytes, c.pad + 64));
    EXPECT_GE(st.peakMessages, c.pad > 1024 ? kInboxBytes / (c.pad + 64) : kInboxMessages);
  }
}

// The reader waiting for room in a full inbox lets the session close.
TEST(Session, ClosingWakesAReaderWaitingForRoom) {
  Link link;
  std::thread flood([&] {
    for (int i = 0; i < static_cast<int>(kInboxMessages) * 2; i++) {
      if (!link.agent->SendBody(Notification(i, 16))) return;
    }
  });
  ASSERT_TRUE(WaitInboxFull(*link.session, kInboxMessages, 16));
  link.session.reset();  // joins the reader
  link.agent->Close();
  flood.join();
}

// Limits of what one message may be: the stream's own, except for the reply to a scan.
TEST(Session, LargeMessagesOnlyAsScanReplies) {
  const std::string hugeArray = [] {
    std::string s = "[";
    for (size_t i = 0; i < rpc::kMaxBodyValues + 10; i++) s += i ? ",0" : "0";
    return s + "]";
  }();
  const std::string longText = "\"" + std::string(rpc::kMaxBody, 'y') + "\"";
  struct Case {
    const char* name;
    std::string method;  // what the console calls
    std::string body;    // what the agent then sends; its reply id is 1
    bool accepted;
  };
  const Case cases[] = {
      {"scan reply over the value cap", "process.scan", R"({"id":1,"result":)" + hugeArray + "}",
       true},
      {"scan reply over the body cap", "process.scan", R"({"id":1,"result":)" + longText + "}",
       true},
      {"other reply over the value cap", "system.os_info", R"({"id":1,"result":)" + hugeArray + "}",
       false},
      {"other reply over the body cap", "ping", R"({"id":1,"result":)" + longText + "}", false},
      {"notification over the value cap", "ping", R"({"method":"n","params":)" + hugeArray + "}",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Link link;
    std::thread agent([&] {
      link.agent->ReadRequest();
      link.agent->SendBody(c.body);
    });
    auto r = link.session->Call(c.method, std::nullopt, std::chrono::seconds(20));
    link.session.reset();  // a refusing console stops reading; this ends the agent's write
    agent.join();
    if (c.accepted) {
      ASSERT_TRUE(r.ok()) << r.err.message();
      EXPECT_EQ(r.value.result->size(),
                c.body.size() - std::string(R"({"id":1,"result":})").size());
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_NE(r.err.message().find("ended before it answered"), std::string::npos)
          << r.err.message();
    }
  }
}

// Once the scan is answered, the normal limits apply again.
TEST(Session, ScanLimitsEndWithTheScan) {
  Link link;
  std::thread agent([&] {
    link.agent->ReadRequest();
    link.agent->SendBody(R"({"id":1,"result":{"processes":null}})");
    link.agent->ReadRequest();
    link.agent->SendBody(R"({"id":2,"result":")" + std::string(rpc::kMaxBody, 'z') + "\"}");
  });
  auto scan = link.session->Call("process.scan", std::nullopt, std::chrono::seconds(20));
  ASSERT_TRUE(scan.ok()) << scan.err.message();
  auto ping = link.session->Call("ping", std::nullopt, std::chrono::seconds(20));
  link.session.reset();
  agent.join();
  ASSERT_FALSE(ping.ok());
  EXPECT_NE(ping.err.message().find("exceeds the limit"), std::string::npos) << ping.err.message();
}

}  // namespace
}  // namespace hostagent::hostctl
