// HandleScan with replaced process lists and host addresses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/json/value.h"
#include "pkg/protocol/records.h"
#include "scan_fake.h"

namespace hostagent::handler {
namespace {

using testing::FakeProc;
using testing::Proc;
using testing::RunScan;
using testing::ScanInputs;
using testing::ScanOutcome;

// One member of every process in a scan result, in result order: the PIDs or the names.
std::vector<const json::Value*> Members(const json::Document& doc, const char* key) {
  // The returned pointers lead into the document, so it must outlive them. A process without the
  // key contributes a null pointer, which callers have to handle.
  std::vector<const json::Value*> out;
  const json::Value* procs = doc.root().Find("processes");
  if (procs == nullptr) return out;
  for (const json::Value& p : procs->items) out.push_back(p.Find(key));
  return out;
}

// Text that does not parse fails the test and gives an empty list. A missing or non-integer pid
// also fails it but is recorded as 0, so the list keeps one entry per process.
std::vector<int> PidsOf(const std::string& text) {
  auto doc = json::Document::Parse(text);
  EXPECT_TRUE(doc.ok()) << text;
  std::vector<int> out;
  if (!doc.ok()) return out;
  for (const json::Value* v : Members(*doc.value, "pid")) {
    int64_t pid = 0;
    EXPECT_TRUE(v != nullptr && v->AsInt64(doc.value->text(), &pid)) << text;
    out.push_back(static_cast<int>(pid));
  }
  return out;
}

std::vector<std::string> NamesOf(const std::string& text) {
  auto doc = json::Document::Parse(text);
  EXPECT_TRUE(doc.ok()) << text;
  std::vector<std::string> out;
  if (!doc.ok()) return out;
  // A missing name becomes "?", which keeps it apart from a name that is present but empty.
  for (const json::Value* v : Members(*doc.value, "name")) out.push_back(v ? v->str : "?");
  return out;
}

// The rows follow the order of the scan's steps: params are decoded, then the host address is
// fetched, then processes are listed. A failure at one step must keep the later ones from running.
TEST(ScanFailures, EveryRowOfTheFailureTable) {
  struct Case {
    const char* name;
    std::optional<std::string> params;
    Result<std::string> ip;
    Error listErr;
    int64_t code;
    std::string message;  // exact; empty when only the prefix below is checked
    // Whether the scan got as far as asking for the process list.
    bool listed;
  };
  const std::string decodePrefix = "json: cannot unmarshal ";
  // The int32 row uses 2147483648, one more than the largest value the type holds. The address row
  // uses an empty rule to show that the address is needed even when nothing can be selected.
  const Case cases[] = {
      {"no params", std::nullopt, {"10.0.0.5", {}}, {}, -32602, "params is required", false},
      {"array params", "[1]", {"10.0.0.5", {}}, {}, -32602, "", false},
      {"string pid", R"({"rule":{"pids":["1"]}})", {"10.0.0.5", {}}, {}, -32602, "", false},
      {"fraction pid", R"({"rule":{"pids":[1.5]}})", {"10.0.0.5", {}}, {}, -32602, "", false},
      {"pid beyond int32",
       R"({"rule":{"pids":[2147483648]}})",
       {"10.0.0.5", {}},
       {},
       -32602,
       "",
       false},
      {"no host address, empty rule",
       "{}",
       {"", Error("route ip+net: netlinkrib: permission denied")},
       {},
       -32603,
       "failed to get local IP: route ip+net: netlinkrib: permission denied",
       false},
      {"no process list",
       R"({"rule":{"pids":[1]}})",
       {"10.0.0.5", {}},
       Error("open /proc: no such file or directory"),
       -32603,
       "failed to get processes: open /proc: no such file or directory",
       true},
  };
  for (const Case& c : cases) {
    // Built anew for each row, so the call counters start at zero and the previous inputs are back
    // before the next replacement.
    ScanInputs in;
    in.ip = c.ip;
    in.listErr = c.listErr;
    in.procs = {Proc(1, "init")};
    ScanOutcome out = RunScan(c.params);
    EXPECT_FALSE(out.json.has_value()) << c.name;
    EXPECT_EQ(out.code, c.code) << c.name;
    // The rows with an empty message all carry params, so dereferencing the optional below is
    // valid.
    if (c.message.empty()) {
      EXPECT_EQ(out.message.rfind(decodePrefix, 0), 0u) << c.name << ": " << out.message;
      // The decoder's text, with nothing added.
      EXPECT_EQ(out.message, protocol::DecodeScanRequest(*c.params).err.message()) << c.name;
    } else {
      EXPECT_EQ(out.message, c.message) << c.name;
    }
    // The fake counts the call before it returns its error, so a failed listing still counts as
    // one.
    EXPECT_EQ(in.listCalls, c.listed ? 1 : 0) << c.name;
    EXPECT_TRUE(in.procs[0]->calls.empty()) << c.name;
  }
}

// Five ways to write a rule without criteria, all of which must give the same answer and the same
// reads.
TEST(ScanEmptyRules, SelectNothingButStillListAndReadNames) {
  for (const char* params : {"null", "{}", R"({"rule":{}})", R"({"rule":null})",
                             R"({"rule":{"pids":[],"cmd_line_rules":[]}})"}) {
    ScanInputs in;
    // The second process has neither name nor command line, and its Exe fails by default, so every
    // source of a name is tried.
    in.procs = {Proc(1, "init", "/sbin/init"), Proc(2, "", "")};
    ScanOutcome out = RunScan(std::string(params));
    ASSERT_TRUE(out.json.has_value()) << params << ": " << out.message;
    EXPECT_EQ(*out.json, R"({"processes":null})") << params;
    EXPECT_EQ(in.ipCalls, 1);
    EXPECT_EQ(in.listCalls, 1);
    // The exact order is checked: name and command line are read before selection, and nothing
    // after it because nothing was selected.
    EXPECT_EQ(in.procs[0]->calls, (std::vector<std::string>{"GetPid", "Name", "Cmdline"}));
    // Without a name the executable is asked for, even though nothing can be selected.
    EXPECT_EQ(in.procs[1]->calls, (std::vector<std::string>{"GetPid", "Name", "Cmdline", "Exe"}));
  }
}

// A host with a few kinds of process, each rule of the table selecting some of them.
class ScanSelection : public ::testing::Test {
 protected:
  // The processes cover the sources of a name in turn: the reported name, then the last path
  // element of the executable, then that of the first word of the command line. Unless a line sets
  // exe, the fake's Exe fails.
  void SetUp() override {
    in.procs.push_back(Proc(1, "sshd", "/usr/sbin/sshd -D"));
    in.procs.push_back(Proc(2, "app", "/usr/bin/app --config /etc/app.conf"));
    in.procs.push_back(Proc(3, "java", "java -jar app.jar"));
    // With no name or command line, only the executable path is left, giving nginx.
    in.procs.push_back(Proc(4, "", ""));
    in.procs.back()->exe = {"/usr/sbin/nginx", {}};
    // Exe fails here, so the name comes from /opt/app/bin/server and is server.
    in.procs.push_back(Proc(5, "", "/opt/app/bin/server --port 80"));
    // Letters outside ASCII check that case folding works on characters and not on bytes.
    in.procs.push_back(Proc(6, "ÄPFEL-İX", ""));
    // The byte 0xff is not valid UTF-8; a rule that names the replacement character U+FFFD has to
    // find it.
    in.procs.push_back(Proc(7, "bad\xff", "x"));
    // Ideographic space before the path and an em space after it.
    in.procs.push_back(Proc(8, "", "\u3000/opt/tool/\u2003--x"));
    in.procs.push_back(Proc(9, "\u212Aelvin", ""));  // begins with KELVIN SIGN
    // No source gives a name, so this process keeps an empty one and is found only by its PID or
    // by a rule with empty fields.
    in.procs.push_back(Proc(10, "", ""));
    // Exe succeeds with an empty path: the command line decides.
    in.procs.push_back(Proc(11, "", "/bin/sh -c true"));
    in.procs.back()->exe = {"", {}};
  }
  ScanInputs in;
};

TEST_F(ScanSelection, RulesTable) {
  struct Case {
    const char* params;
    std::vector<int> pids;
  };
  // The rows fix these rules: names match by substring with case ignored, while argument keywords
  // respect case, so Config misses --config. Both fields of one rule must match, as java with
  // "-jar x" shows, but one matching rule out of several is enough. A PID match and a rule match
  // are alternatives, and a process that meets both appears once. Results follow the listing, so
  // PIDs 3,1,3 give 1,3.
  const Case cases[] = {
      {R"({"rule":{"cmd_line_rules":[{"process_name":"SSH"}]}})", {1}},
      {R"({"rule":{"cmd_line_rules":[{"arg_keyword":"Config"}]}})", {}},
      {R"({"rule":{"cmd_line_rules":[{"arg_keyword":"--config"}]}})", {2}},
      {R"({"rule":{"cmd_line_rules":[{"arg_keyword":"-jar app"}]}})", {3}},
      {R"({"rule":{"cmd_line_rules":[{"process_name":"java","arg_keyword":"-jar x"}]}})", {}},
      {R"({"rule":{"pids":[3,1,3]}})", {1, 3}},
      {R"({"rule":{"pids":[1],"cmd_line_rules":[{"process_name":"sshd"}]}})", {1}},
      {R"({"rule":{"pids":[999, -1]}})", {}},
      {R"({"rule":{"cmd_line_rules":[{"process_name":"nginx"}]}})", {4}},
      {R"({"rule":{"cmd_line_rules":[{"process_name":"server"}]}})", {5}},
      {R"({"rule":{"cmd_line_rules":[{"process_name":"äpfel-ix"}]}})", {6}},
      {R"({"rule":{"cmd_line_rules":[{"process_name":"-İx"}]}})", {6}},
      {R"({"rule":{"cmd_line_rules":[{"process_name":"\ufffd"}]}})", {7}},
      {R"({"rule":{"cmd_line_rules":[{"process_name":"tool"}]}})", {8}},
      {R"({"rule":{"cmd_line_rules":[{"process_name":"KELVIN"}]}})", {9}},
      {R"({"rule":{"cmd_line_rules":[{"process_name":"sh"}]}})", {1, 11}},
      {R"({"rule":{"cmd_line_rules":[{"process_name":"nomatch"},{"arg_keyword":"80"}]}})", {5}},
      {R"({"rule":{"cmd_line_rules":[{"process_name":"","arg_keyword":""}]}})",
       {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
  };
  for (const Case& c : cases) {
    for (auto& p : in.procs) p->calls.clear();
    ScanOutcome out = RunScan(std::string(c.params));
    ASSERT_TRUE(out.json.has_value()) << c.params << ": " << out.message;
    EXPECT_EQ(PidsOf(*out.json), c.pids) << c.params;
    // An empty selection is written as null, not as an empty array.
    if (c.pids.empty()) {
      EXPECT_EQ(*out.json, R"({"processes":null})") << c.params;
    }
  }
}

TEST_F(ScanSelection, FallbackNamesAreReported) {
  // PID 4 takes its name from the executable and 5, 8 and 11 take theirs from the command line.
  // The trailing slash of /opt/tool/ is dropped, giving tool, and 10 stays empty.
  ScanOutcome out = RunScan(R"({"rule":{"pids":[4,5,8,10,11]}})");
  ASSERT_TRUE(out.json.has_value());
  EXPECT_EQ(NamesOf(*out.json), (std::vector<std::string>{"nginx", "server", "tool", "", "sh"}));
}

TEST(ScanCalls, OnlySelectedProcessesAreReadFurther) {
  ScanInputs in;
  in.procs = {Proc(1, "a", "x"), Proc(2, "b", "y")};
  ASSERT_TRUE(RunScan(R"({"rule":{"pids":[2]}})").json.has_value());
  EXPECT_EQ(in.procs[0]->calls, (std::vector<std::string>{"GetPid", "Name", "Cmdline"}));
  // Exe is absent because the name was not empty. The costlier reads happen only for the selected
  // process, in this order.
  EXPECT_EQ(in.procs[1]->calls,
            (std::vector<std::string>{"GetPid", "Name", "Cmdline", "CPUPercent", "MemoryPercent",
                                      "Status", "CreateTime", "Connections"}));
}

TEST(ScanErrors, ProcessThatExitedIsReportedWithFallbackValues) {
  ScanInputs in;
  // Built directly, since the Proc helper can only make a name and command line that succeed.
  auto gone = std::make_shared<FakeProc>();
  gone->pid = 42;
  Error err("open /proc/42/status: no such file or directory");
  // Failed reads that still carry text: the scan must not use it for name and command line.
  gone->name = {"stale", err};
  gone->cmdline = {"stale args", err};
  gone->exe = {"/stale/exe", err};
  gone->cpu = {0, err};
  gone->mem = {0, err};
  gone->status = {{""}, err};
  gone->created = {1700000000000, {}};  // cached at listing
  gone->sockets = {{}, err};
  in.procs = {gone};
  // The process has no usable name or arguments, so it is selected by PID.
  ScanOutcome out = RunScan(R"({"rule":{"pids":[42]}})");
  ASSERT_TRUE(out.json.has_value()) << out.message;
  // Each failed read falls back to zero, an empty string or null without failing the scan, while
  // the creation time, whose read succeeds, is kept.
  EXPECT_EQ(*out.json,
            R"({"processes":[{"pid":42,"name":"","cmdline":"","cpu_percent":0,"memory_percent":0,)"
            R"("status":"","create_time":1700000000000,"connections":null}]})");
}

TEST(ScanResult, ByteExactWithSocketsOnTheHostAddress) {
  ScanInputs in;
  in.ip = {"192.168.1.20", {}};
  auto web = Proc(300, "nginx", "nginx: master process /usr/sbin/nginx");
  web->cpu = {1.5, {}};
  // The value is exact in binary, yet the answer shows 2.4414062: the shortest digits that read
  // back as the same float. One digit fewer, 2.441406, is already too far away.
  web->mem = {2.44140625f, {}};
  web->status = {{"running"}, {}};
  web->created = {1700000123000, {}};
  // The families 10, 2 and 1 are IPv6, IPv4 and Unix on Linux. The scan must put the host address
  // in place of all three local addresses, including the Unix path, and leave ports and remote
  // addresses as they are.
  procinfo::SocketEntry v6{3, 10, 1, {"::", 8080}, {"::", 0}, "LISTEN"};
  procinfo::SocketEntry v4{5, 2, 1, {"127.0.0.1", 8081}, {"127.0.0.1", 40000}, "ESTABLISHED"};
  procinfo::SocketEntry unix{7, 1, 1, {"/run/app.sock", 0}, {"", 0}, "NONE"};
  web->sockets = {{v6, v4, unix}, {}};
  // Its sockets are an empty list read without error, which is still written as null.
  auto idle = Proc(12, "cron", "/usr/sbin/cron -f");
  in.procs = {idle, web};
  // The rules name nginx first, but cron leads the answer because order comes from the process
  // list and not from the rules.
  ScanOutcome out =
      RunScan(R"({"rule":{"cmd_line_rules":[{"process_name":"NGINX"},{"process_name":"cron"}]}})");
  ASSERT_TRUE(out.json.has_value()) << out.message;
  EXPECT_EQ(*out.json,
            R"({"processes":[)"
            R"({"pid":12,"name":"cron","cmdline":"/usr/sbin/cron -f","cpu_percent":0.5,)"
            R"("memory_percent":0.25,"status":"sleep","create_time":1700000000000,)"
            R"("connections":null},)"
            R"({"pid":300,"name":"nginx","cmdline":"nginx: master process /usr/sbin/nginx",)"
            R"("cpu_percent":1.5,"memory_percent":2.4414062,"status":"running",)"
            R"("create_time":1700000123000,"connections":[)"
            R"({"fd":3,"family":10,"type":1,"localaddr":{"ip":"192.168.1.20","port":8080},)"
            R"("remoteaddr":{"ip":"::","port":0},"status":"LISTEN"},)"
            R"({"fd":5,"family":2,"type":1,"localaddr":{"ip":"192.168.1.20","port":8081},)"
            R"("remoteaddr":{"ip":"127.0.0.1","port":40000},"status":"ESTABLISHED"},)"
            R"({"fd":7,"family":1,"type":1,"localaddr":{"ip":"192.168.1.20","port":0},)"
            R"("remoteaddr":{"ip":"","port":0},"status":"NONE"}]}]})");
}

TEST(ScanResult, StateWordsJoinedWithCommas) {
  ScanInputs in;
  auto p = Proc(1, "a");
  // A status may hold several words; they are joined without a space.
  p->status = {{"sleep", "zombie"}, {}};
  in.procs = {p};
  ScanOutcome out = RunScan(R"({"rule":{"pids":[1]}})");
  ASSERT_TRUE(out.json.has_value());
  EXPECT_NE(out.json->find(R"("status":"sleep,zombie")"), std::string::npos) << *out.json;
}

}  // namespace
}  // namespace hostagent::handler
