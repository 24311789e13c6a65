/*
 * Checks how answers in JSON become result structs, and how a mismatch is reported. Each decoder
 * returns a value together with an error. A null list becomes an empty optional, unknown members
 * are skipped, and a refusal names the path to the member at fault, with list indexes. After a
 * refused scan result the value holds no processes, even if some had already been read.
 */
#include "pkg/protocol/decode_results.h"

#include <gtest/gtest.h>

#include <string>

namespace hostagent::protocol {
namespace {

// The first process fills the fields. The second carries a null list and an unknown member,
// neither of which may make the decoding fail.
TEST(DecodeScanResult, ReadsEveryField) {
  auto r = DecodeScanResult(
      R"({"processes":[{"pid":812,"name":"sshd","cmdline":"/usr/sbin/sshd -D","cpu_percent":5e-7,)"
      R"("memory_percent":12.3,"status":"sleeping","create_time":1700000000123,"connections":[)"
      R"({"fd":3,"family":2,"type":1,"localaddr":{"ip":"10.0.0.5","port":22},)"
      R"("remoteaddr":{"ip":"0.0.0.0","port":0},"status":"LISTEN"}]},)"
      R"({"pid":9,"name":"x","cmdline":"","cpu_percent":0,"memory_percent":0,"status":"",)"
      R"("create_time":0,"connections":null,"extra":true}]})");
  ASSERT_TRUE(r.ok()) << r.err.message();
  ASSERT_TRUE(r.value.Processes.has_value());
  ASSERT_EQ(r.value.Processes->size(), 2u);
  const ProcessInfo& p = (*r.value.Processes)[0];
  EXPECT_EQ(p.PID, 812);
  EXPECT_EQ(p.Name, "sshd");
  EXPECT_EQ(p.Cmdline, "/usr/sbin/sshd -D");
  EXPECT_DOUBLE_EQ(p.CPUPercent, 5e-7);
  EXPECT_FLOAT_EQ(p.MemoryPercent, 12.3f);
  EXPECT_EQ(p.Status, "sleeping");
  // Larger than 32 bits can hold, so a narrower field would fail here.
  EXPECT_EQ(p.CreateTime, 1700000000123);
  ASSERT_TRUE(p.Connections.has_value());
  ASSERT_EQ(p.Connections->size(), 1u);
  const ConnectionInfo& c = (*p.Connections)[0];
  EXPECT_EQ(c.FD, 3u);
  EXPECT_EQ(c.Family, 2u);
  EXPECT_EQ(c.Type, 1u);
  EXPECT_EQ(c.Laddr.IP, "10.0.0.5");
  EXPECT_EQ(c.Laddr.Port, 22u);
  EXPECT_EQ(c.Status, "LISTEN");
  // A null list is kept apart from an empty one: the optional has no value.
  EXPECT_FALSE((*r.value.Processes)[1].Connections.has_value());

  auto none = DecodeScanResult(R"({"processes":null})");
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none.value.Processes.has_value());
}

TEST(DecodeScanResult, RefusesWhatDoesNotFit) {
  struct Case {
    std::string json;
    // A fragment searched for anywhere in the message, so the wording around it may change.
    std::string errorPart;
  };
  // The number rows lie just past what a field accepts: 2147483648 is one more than int32 holds,
  // 70000 is above the highest port, 65535, and 1e999 is valid JSON but overflows a double. For
  // create_time, 1e3 is refused although it equals a whole number, because an integer may not be
  // written with an exponent.
  const Case cases[] = {
      {"", "not valid JSON"},
      {R"({"processes":[)", "not valid JSON"},
      {R"([])", "the value is not an object"},
      {R"("pong")", "the value is not an object"},
      {R"({"processes":5})", "processes is not a list"},
      {R"({"processes":[7]})", "processes[0] is not an object"},
      {R"({"processes":[{"pid":"812"}]})", "processes[0].pid is not an integer"},
      {R"({"processes":[{"pid":2147483648}]})", "processes[0].pid is not an integer"},
      {R"({"processes":[{"pid":1.5}]})", "processes[0].pid is not an integer"},
      {R"({"processes":[{"name":5}]})", "processes[0].name is not a string"},
      {R"({"processes":[{"cpu_percent":"1"}]})", "processes[0].cpu_percent is not a finite"},
      {R"({"processes":[{"cpu_percent":1e999}]})", "processes[0].cpu_percent is not a finite"},
      {R"({"processes":[{"create_time":1e3}]})", "processes[0].create_time is not an integer"},
      {R"({"processes":[{},{"connections":{}}]})", "processes[1].connections is not a list"},
      {R"({"processes":[{"connections":[{"fd":-1}]}]})",
       "processes[0].connections[0].fd is not an integer of unsigned"},
      {R"({"processes":[{"connections":[{"localaddr":{"port":70000}}]}]})",
       "processes[0].connections[0].localaddr.port is not a port"},
      {R"({"processes":[{"connections":[{"remoteaddr":[]}]}]})",
       "processes[0].connections[0].remoteaddr is not an object"},
  };
  // The checks in the loop are non-fatal and print the input, so one bad row does not hide the
  // rest.
  for (const Case& c : cases) {
    auto r = DecodeScanResult(c.json);
    EXPECT_FALSE(r.ok()) << c.json;
    EXPECT_NE(r.err.message().find(c.errorPart), std::string::npos)
        << c.json << " gave: " << r.err.message();
    EXPECT_FALSE(r.value.Processes.has_value()) << c.json;
  }
}

TEST(DecodeOtherAnswers, HeartbeatStringAndObjects) {
  auto hb = DecodeHeartbeat(R"({"timestamp":1700000000,"client_id":"cli-client-1","load":0})");
  ASSERT_TRUE(hb.ok()) << hb.err.message();
  EXPECT_EQ(hb.value.Timestamp, 1700000000);
  EXPECT_EQ(hb.value.ClientID, "cli-client-1");
  EXPECT_FALSE(DecodeHeartbeat(R"({"timestamp":"now"})").ok());
  // Null is refused as a whole answer, although it is accepted for the processes list.
  EXPECT_FALSE(DecodeHeartbeat("null").ok());

  EXPECT_EQ(DecodeStringResult(R"("pong")").value, "pong");
  EXPECT_FALSE(DecodeStringResult("null").ok());
  EXPECT_FALSE(DecodeStringResult("{}").ok());

  auto kv = DecodeObjectMembers(R"({"hostname":"web-1","os":"linux","cpus":8,"tags":[1,2]})");
  ASSERT_TRUE(kv.ok()) << kv.err.message();
  // String members lose their quotes, while other values keep their JSON text, so 8 becomes "8".
  // Using a vector also checks that the members stay in the order of the text.
  std::vector<std::pair<std::string, std::string>> want = {
      {"hostname", "web-1"}, {"os", "linux"}, {"cpus", "8"}, {"tags", "[1,2]"}};
  EXPECT_EQ(kv.value, want);
  EXPECT_FALSE(DecodeObjectMembers("[1]").ok());
}

}  // namespace
}  // namespace hostagent::protocol
