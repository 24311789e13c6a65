// The ids' forms and the console's checked reading of a "system.identity" result.
#include <gtest/gtest.h>

#include <string>

#include "pkg/protocol/decode_results.h"
#include "pkg/protocol/records.h"

namespace hostagent::protocol {
namespace {

const std::string kMachineID = "0123456789abcdef0123456789abcdef";
const std::string kBootID = "6f1c2b7e-0d4a-4e55-9a3b-2c1d0e9f8a7b";

// A machine id is 32 lower-case hex digits, not all zero. A boot id is 36 characters, lower-case
// hex with dashes in the 8-4-4-4-12 places, and there all zeros are accepted.
TEST(IdentityFormTest, MachineAndBootIDs) {
  const std::string& id32 = kMachineID;
  const struct {
    std::string text;
    bool machine;
    bool boot;
  } cases[] = {
      {id32, true, false},
      {"00000000000000000000000000000001", true, false},
      {"00000000000000000000000000000000", false, false},  // the null id
      {"0123456789ABCDEF0123456789ABCDEF", false, false},  // upper case
      {id32.substr(1), false, false},
      {id32 + "0", false, false},
      {id32.substr(1) + "g", false, false},
      {id32 + "\n", false, false},  // callers trim first
      {"", false, false},
      {"6f1c2b7e-0d4a-4e55-9a3b-2c1d0e9f8a7b", false, true},
      {"00000000-0000-0000-0000-000000000000", false, true},
      {"6F1C2B7E-0D4A-4E55-9A3B-2C1D0E9F8A7B", false, false},
      {"6f1c2b7e0-d4a-4e55-9a3b-2c1d0e9f8a7b", false, false},  // dash one place late
      {"6f1c2b7e-0d4a-4e55-9a3b-2c1d0e9f8a7", false, false},
      {"6f1c2b7e-0d4a-4e55-9a3b-2c1d0e9f8a7bc", false, false},
      {"6f1c2b7e-0d4a-4e55-9a3b-2c1d0e9f8a7-", false, false},
      {"6f1c2b7e00d4a04e5509a3b02c1d0e9f8a7b", false, false},  // digits where the dashes go
  };
  // Every text goes through both checks, so a valid id of one kind is also shown to be refused as
  // the other.
  for (const auto& c : cases) {
    EXPECT_EQ(IsMachineID(c.text), c.machine) << c.text;
    EXPECT_EQ(IsBootID(c.text), c.boot) << c.text;
  }
}

TEST(DecodeIdentity, ReadsEveryMemberAndSkipsUnknownOnes) {
  // The os_name piece uses the delimiter j because its text contains )" after bookworm, which
  // would end a plain raw string early. The trailing "later" member stands for one this decoder
  // does not know; its nested value has to be skipped whole.
  auto r = DecodeIdentity(R"({"machine_id":")" + kMachineID + R"(","boot_id":")" + kBootID +
                          R"(","agent_version":"0.1.0","kernel":"6.1.0-18-amd64",)"
                          R"j("os_name":"Debian GNU/Linux 12 (bookworm)","boot_time":1700000000,)j"
                          R"("later":{"nested":[1,2]}})");
  ASSERT_TRUE(r.ok()) << r.err.message();
  EXPECT_EQ(r.value.machineID, kMachineID);
  EXPECT_EQ(r.value.bootID, kBootID);
  EXPECT_EQ(r.value.agentVersion, "0.1.0");
  EXPECT_EQ(r.value.kernel, "6.1.0-18-amd64");
  EXPECT_EQ(r.value.osName, "Debian GNU/Linux 12 (bookworm)");
  EXPECT_EQ(r.value.bootTime, 1700000000);

  // What an agent sends when it could read nothing, and members left out or null, read as empty.
  for (const char* empty :
       {R"({"machine_id":"","boot_id":"","agent_version":"","kernel":"","os_name":"",)"
        R"("boot_time":0})",
        "{}", R"({"machine_id":null,"boot_time":null})"}) {
    // Empty ids are accepted here although IsMachineID and IsBootID refuse an empty text: the
    // decoder checks the form only of an id that is present and not empty.
    auto e = DecodeIdentity(empty);
    ASSERT_TRUE(e.ok()) << empty << ": " << e.err.message();
    EXPECT_EQ(e.value.machineID, "") << empty;
    EXPECT_EQ(e.value.bootID, "") << empty;
    EXPECT_EQ(e.value.bootTime, 0) << empty;
  }
}

TEST(DecodeIdentity, RefusesWhatDoesNotFit) {
  // One text exactly at the bound and one a single byte over it, to pin that the bound is
  // inclusive. The expected messages spell out 4096, so they have to change together with
  // kIdentityTextMax.
  const std::string atLimit(kIdentityTextMax, 'x');
  const std::string overLimit(kIdentityTextMax + 1, 'x');
  // Six bytes on the wire, one byte unescaped: the bound is on the text the console keeps.
  std::string escapedAtLimit;
  for (size_t i = 0; i < kIdentityTextMax; i++) escapedAtLimit += "\\u0041";
  ASSERT_TRUE(DecodeIdentity(R"({"os_name":")" + atLimit + R"("})").ok());
  ASSERT_TRUE(DecodeIdentity(R"({"kernel":")" + escapedAtLimit + R"("})").ok());

  struct Case {
    std::string json;
    std::string errorPart;
  };
  // The table also fixes the order of the checks. An overlong machine_id is reported as too long,
  // not as a malformed id, so length comes before form. For boot_time the spelling counts: 1.7e9
  // is a whole number but is refused for its exponent, and 9223372036854775808 is one more than an
  // int64_t holds.
  const Case cases[] = {
      {"", "not valid JSON"},
      {R"({"machine_id":")" + kMachineID + R"(")", "not valid JSON"},
      {"[]", "the value is not an object"},
      {"null", "the value is not an object"},
      {R"("0123")", "the value is not an object"},
      {R"({"machine_id":5})", "machine_id is not a string"},
      {R"({"boot_id":["x"]})", "boot_id is not a string"},
      {R"({"agent_version":1.0})", "agent_version is not a string"},
      {R"({"kernel":true})", "kernel is not a string"},
      {R"({"os_name":{}})", "os_name is not a string"},
      {R"({"boot_time":"1700000000"})", "boot_time is not an integer"},
      {R"({"boot_time":1.7e9})", "boot_time is not an integer"},
      {R"({"boot_time":9223372036854775808})", "boot_time is not an integer"},
      {R"({"os_name":")" + overLimit + R"("})", "os_name is longer than 4096 bytes"},
      {R"({"agent_version":")" + overLimit + R"("})", "agent_version is longer than 4096 bytes"},
      {R"({"kernel":")" + escapedAtLimit + R"(\u0041"})", "kernel is longer than 4096 bytes"},
      {R"({"machine_id":")" + overLimit + R"("})", "machine_id is longer than 4096 bytes"},
      {R"({"machine_id":"../../etc/passwd"})", "machine_id is not a machine id"},
      {R"({"machine_id":")" + std::string(32, '0') + R"("})", "machine_id is not a machine id"},
      {R"({"machine_id":"0123456789ABCDEF0123456789ABCDEF"})", "machine_id is not a machine id"},
      {R"({"boot_id":")" + kMachineID + R"("})", "boot_id is not a boot id"},
      // The first fault found is the one reported.
      {R"({"machine_id":7,"boot_id":"x"})", "machine_id is not a string"},
  };
  for (const Case& c : cases) {
    auto r = DecodeIdentity(c.json);
    EXPECT_FALSE(r.ok()) << c.json.substr(0, 120);
    // Only a part of the message is compared, so its surrounding wording may change without
    // breaking the table. The input is cut to 120 bytes in the output because some cases run to
    // thousands.
    EXPECT_NE(r.err.message().find(c.errorPart), std::string::npos)
        << c.json.substr(0, 120) << " gave: " << r.err.message();
    // Nothing of a refused answer is kept.
    EXPECT_EQ(r.value.machineID, "") << c.json.substr(0, 120);
    EXPECT_EQ(r.value.bootTime, 0) << c.json.substr(0, 120);
  }
}

}  // namespace
}  // namespace hostagent::protocol
