/*
 * Pins the exact JSON text the protocol's records encode to: member order, escapes, number forms,
 * and which empty values become null, [] or are left out. A record passes through Encode, which
 * wraps it in a json::Encodable, marshals it and returns the text for comparison with a literal.
 * For a ScanResponse, Encode also checks the write-once form against the ordinary one. Tests that
 * expect a failure call json::Marshal directly, because Encode reports a failure as a test error.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <type_traits>

#include "pkg/json/encodable.h"
#include "pkg/protocol/records.h"

namespace hostagent::protocol {
namespace {

template <class T>
std::string Encode(const T& v) {
  auto r = json::Marshal(json::Encodable::Of(v));
  // EXPECT rather than ASSERT: a fatal assertion returns without a value, which a function
  // returning std::string cannot do.
  EXPECT_TRUE(r.ok()) << r.err.message();
  if constexpr (std::is_same_v<T, ScanResponse>) {
    // The agent answers with the form that frees each record once written: the same bytes, and
    // only once.
    json::Encodable once = json::Encodable::Once(v);
    auto first = json::Marshal(once);
    EXPECT_TRUE(first.ok()) << first.err.message();
    EXPECT_EQ(first.value, r.value);
    // The first pass has freed the records, so a second one has to fail instead of writing a
    // response without them.
    EXPECT_FALSE(json::Marshal(once).ok()) << "written twice";
  }
  return r.value;
}

TEST(EncodeTest, HeartbeatMembersInOrder) {
  EXPECT_EQ(Encode(HeartbeatRequest{1700000000, "cli-client-1", -3}),
            R"({"timestamp":1700000000,"client_id":"cli-client-1","load":-3})");
}

TEST(EncodeTest, OSInfo) {
  EXPECT_EQ(Encode(OSInfoResponse{"web-1", "linux", "amd64", 8}),
            R"({"hostname":"web-1","os":"linux","arch":"amd64","cpus":8})");
}

TEST(EncodeTest, IdentityMembersInOrderThroughTheWritersEscapes) {
  Identity id{"0123456789abcdef0123456789abcdef",
              "6f1c2b7e-0d4a-4e55-9a3b-2c1d0e9f8a7b",
              "1.2.3",
              "6.1.0-18-amd64",
              "Fake \"OS\" <1> \xff",
              1700000000};
  EXPECT_EQ(Encode(id),
            R"({"machine_id":"0123456789abcdef0123456789abcdef",)"
            R"("boot_id":"6f1c2b7e-0d4a-4e55-9a3b-2c1d0e9f8a7b","agent_version":"1.2.3",)"
            R"("kernel":"6.1.0-18-amd64","os_name":"Fake \"OS\" \u003c1\u003e \ufffd",)"
            R"("boot_time":1700000000})");
  EXPECT_EQ(Encode(Identity{}), R"({"machine_id":"","boot_id":"","agent_version":"","kernel":"",)"
                                R"("os_name":"","boot_time":0})");
}

TEST(EncodeTest, ScanSelectingNothingIsNullNotEmpty) {
  EXPECT_EQ(Encode(ScanResponse{}), R"({"processes":null})");
  ScanResponse filledEmpty;
  filledEmpty.Processes.emplace();
  EXPECT_EQ(Encode(filledEmpty), R"({"processes":[]})");
}

TEST(EncodeTest, ProcessWithAndWithoutSockets) {
  ProcessInfo p;
  p.PID = 42;
  p.Name = "sshd";
  p.Cmdline = "a\t<\xff";
  p.CPUPercent = 5e-7;
  // A float has to be written with the digits a float needs. Widened to double first, 12.3f would
  // come out as 12.300000190734863 instead of 12.3.
  p.MemoryPercent = 12.3f;
  p.Status = "S";
  p.CreateTime = 1700000000123;
  ScanResponse r;
  r.Processes.emplace();
  r.Processes->push_back(p);

  // push_back stored a copy, so reusing p leaves record 42 alone. Members not set again, such as
  // Name and CreateTime, carry over into 43 and 44.
  p.PID = 43;
  p.CPUPercent = 50;
  p.MemoryPercent = 0.1f;
  p.Cmdline = "";
  p.Connections.emplace();
  p.Connections->push_back(
      ConnectionInfo{3, 10, 1, Addr{"10.0.0.5", 22}, Addr{"::1", 0}, "LISTEN"});
  p.Connections->push_back(ConnectionInfo{4294967295u, 1, 5, Addr{"10.0.0.5", 0}, Addr{}, "NONE"});
  r.Processes->push_back(p);

  p.PID = 44;
  p.Connections.emplace();  // filled with nothing: written as []
  r.Processes->push_back(p);

  EXPECT_EQ(Encode(r),
            R"({"processes":[)"
            R"({"pid":42,"name":"sshd","cmdline":"a\t\u003c\ufffd","cpu_percent":5e-7,)"
            R"("memory_percent":12.3,"status":"S","create_time":1700000000123,"connections":null},)"
            R"({"pid":43,"name":"sshd","cmdline":"","cpu_percent":50,"memory_percent":0.1,)"
            R"("status":"S","create_time":1700000000123,"connections":[)"
            R"({"fd":3,"family":10,"type":1,"localaddr":{"ip":"10.0.0.5","port":22},)"
            R"("remoteaddr":{"ip":"::1","port":0},"status":"LISTEN"},)"
            R"({"fd":4294967295,"family":1,"type":5,"localaddr":{"ip":"10.0.0.5","port":0},)"
            R"("remoteaddr":{"ip":"","port":0},"status":"NONE"}]},)"
            R"({"pid":44,"name":"sshd","cmdline":"","cpu_percent":50,"memory_percent":0.1,)"
            R"("status":"S","create_time":1700000000123,"connections":[]}]})");
}

TEST(EncodeTest, NonFiniteShareFailsWholeEncoding) {
  ProcessInfo p;
  p.MemoryPercent = std::nanf("");
  ScanResponse r{std::vector<ProcessInfo>{p}};
  auto res = json::Marshal(json::Encodable::Of(r));
  EXPECT_EQ(res.err.message(), "json: unsupported value: NaN");
  // A failure deep inside the list discards the text already written, so a caller cannot send half
  // a document.
  EXPECT_EQ(res.value, "");

  p.MemoryPercent = 0;
  p.CPUPercent = -HUGE_VAL;
  res = json::Marshal(json::Encodable::Of(ScanResponse{std::vector<ProcessInfo>{p}}));
  EXPECT_EQ(res.err.message(), "json: unsupported value: -Inf");
}

TEST(EncodeTest, ScanRequestOmitsEmptyMembers) {
  // Only the lists inside the rule are optional on the wire; the rule object itself stays, as {}.
  EXPECT_EQ(Encode(ScanRequest{}), R"({"rule":{}})");
  ScanRequest filledEmpty;
  filledEmpty.Rule.PIDs.emplace();
  filledEmpty.Rule.Processes.emplace();
  EXPECT_EQ(Encode(filledEmpty), R"({"rule":{}})");

  ScanRequest full;
  full.Rule.PIDs = std::vector<int32_t>{1, -2147483648};
  // An empty process_name is still written, while an empty arg_keyword is left out. The first rule
  // therefore becomes {"process_name":""}.
  full.Rule.Processes = std::vector<ProcessRule>{{"", ""}, {"java", "-jar app"}};
  EXPECT_EQ(Encode(full),
            R"({"rule":{"pids":[1,-2147483648],"cmd_line_rules":)"
            R"([{"process_name":""},{"process_name":"java","arg_keyword":"-jar app"}]}})");
}

}  // namespace
}  // namespace hostagent::protocol
