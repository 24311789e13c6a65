/*
 * Checks how the parameters of a scan request are decoded, and the exact message for each kind of
 * bad input. One table lists accepted texts with the fields they must give, the other refused
 * texts with their errors. Member names match regardless of case, unknown members are skipped, and
 * a repeated member replaces the earlier one. Both lists in the rule are optionals, so a missing
 * or null list stays distinct from an empty one, and the expected values keep that difference.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "pkg/protocol/records.h"

namespace hostagent::protocol {
namespace {

using PIDs = std::optional<std::vector<int32_t>>;
using Rules = std::optional<std::vector<std::pair<std::string, std::string>>>;

// A row whose text must decode. Leaving a field out of the JSON is expressed by kNoPIDs or
// kNoRules, not by an empty list.
struct DecodeCase {
  const char* name;
  // Rows with raw bytes may split a literal after a hex escape: in the Kelvin row the E of EYWORD
  // is itself a hex digit and would otherwise be taken into "\xAA".
  std::string json;
  // No value for a missing or null list, an empty vector for [].
  PIDs pids;
  // Pairs of process name and argument keyword, in the order of the text. A missing or null string
  // is expected as "", so both {} and null in the list give a pair of empty strings.
  Rules rules;
};

// Names the case in test lists instead of dumping its bytes.
void PrintTo(const DecodeCase& c, std::ostream* os) {
  *os << c.name;
}

// Turns the decoded rules into plain pairs, which can be compared and printed without any
// operators on the record type.
Rules RulesOf(const ScanRule& r) {
  // Returning early keeps a missing list from turning into an empty one.
  if (!r.Processes) return std::nullopt;
  Rules out;
  // Gives the optional an empty vector before the loop. Without it, appending through the arrow
  // would touch an optional that holds nothing, and an empty list would come back as a missing
  // one.
  out.emplace();
  for (const auto& p : *r.Processes) out->emplace_back(p.ProcessName, p.ArgKeyword);
  return out;
}

class DecodeTest : public ::testing::TestWithParam<DecodeCase> {};

// Success is asserted first, so a refused text reports its message instead of two confusing field
// mismatches.
TEST_P(DecodeTest, Decodes) {
  const auto& c = GetParam();
  auto r = DecodeScanRequest(c.json);
  ASSERT_TRUE(r.ok()) << r.err.message();
  EXPECT_EQ(r.value.Rule.PIDs, c.pids);
  EXPECT_EQ(RulesOf(r.value.Rule), c.rules);
}

// Builds a list that is present even when it has no entries: R({}) is an empty vector inside the
// optional and does not equal kNoRules.
Rules R(std::initializer_list<std::pair<std::string, std::string>> rules) {
  return std::vector<std::pair<std::string, std::string>>(rules);
}

// Expected when the list is missing, null, or set to null by a later member of the same name.
const PIDs kNoPIDs = std::nullopt;
const Rules kNoRules = std::nullopt;

// Name matching also folds the long s (C5 BF) onto s and the Kelvin sign (E2 84 AA) onto k, but
// not the dotless i, so that member is skipped as unknown. The last member wins whichever spelling
// is exact: pids [1] followed by PIDS [2] gives 2. A later rule replaces the earlier one whole, so
// pids from the first do not survive into the second. Inside a pid list null becomes 0 and keeps
// its place. A lone surrogate escape and an invalid byte each become U+FFFD.
INSTANTIATE_TEST_SUITE_P(
    ScanRequest, DecodeTest,
    ::testing::Values(
        DecodeCase{"Null", "null", kNoPIDs, kNoRules},
        DecodeCase{"NullWithSpace", " null\n", kNoPIDs, kNoRules},
        DecodeCase{"EmptyObject", "{}", kNoPIDs, kNoRules},
        DecodeCase{"RuleNull", R"({"rule":null})", kNoPIDs, kNoRules},
        DecodeCase{"RuleEmpty", R"({"rule":{}})", kNoPIDs, kNoRules},
        DecodeCase{"ListsNull", R"({"rule":{"pids":null,"cmd_line_rules":null}})", kNoPIDs,
                   kNoRules},
        DecodeCase{"ListsEmpty", R"({"rule":{"pids":[],"cmd_line_rules":[]}})",
                   std::vector<int32_t>{}, R({})},
        DecodeCase{"Pids", R"({"rule":{"pids":[1,2]}})", std::vector<int32_t>{1, 2}, kNoRules},
        DecodeCase{"PidsUpperCase", R"({"rule":{"PIDS":[1,2]}})", std::vector<int32_t>{1, 2},
                   kNoRules},
        DecodeCase{"MixedCaseKeys", R"({"Rule":{"Pids":[3]}})", std::vector<int32_t>{3}, kNoRules},
        DecodeCase{"EscapedKey", R"({"rule":{"\u0070ids":[5]}})", std::vector<int32_t>{5},
                   kNoRules},
        DecodeCase{"LongSFoldsOntoS", "{\"rule\":{\"pid\xC5\xBF\":[7]}}", std::vector<int32_t>{7},
                   kNoRules},
        DecodeCase{"KelvinFoldsOntoK",
                   "{\"rule\":{\"cmd_line_rule\xC5\xBF\":[{\"arg_\xE2\x84\xAA"
                   "EYWORD\":\"x\"}]}}",
                   kNoPIDs, R({{"", "x"}})},
        DecodeCase{"DotlessINotFolded",
                   "{\"rule\":{\"p\xC4\xB1"
                   "ds\":[1]}}",
                   kNoPIDs, kNoRules},
        DecodeCase{"NearMissKeysSkipped", R"({"rule":{"pid":[1],"pids ":[2],"_pids":[3]}})",
                   kNoPIDs, kNoRules},
        DecodeCase{"ExtraMembersIgnored",
                   R"({"extra":{"deep":[1,"x",{"pids":[9]}]},"rule":{"pids":[1],"more":true},)"
                   R"("meta":1.5})",
                   std::vector<int32_t>{1}, kNoRules},
        DecodeCase{"PidLimitsAndNull", R"({"rule":{"pids":[-2147483648,null,2147483647,-0]}})",
                   std::vector<int32_t>{-2147483648, 0, 2147483647, 0}, kNoRules},
        DecodeCase{"LastMemberWinsFoldedAfterExact", R"({"rule":{"pids":[1],"PIDS":[2]}})",
                   std::vector<int32_t>{2}, kNoRules},
        DecodeCase{"LastMemberWinsExactAfterFolded", R"({"rule":{"PIDS":[2],"pids":[1]}})",
                   std::vector<int32_t>{1}, kNoRules},
        DecodeCase{"LaterNullEmptiesField", R"({"rule":{"pids":[1],"pids":null}})", kNoPIDs,
                   kNoRules},
        DecodeCase{"LaterRuleReplacesEarlier",
                   R"({"rule":{"pids":[1]},"RULE":{"cmd_line_rules":[{"process_name":"a"}]}})",
                   kNoPIDs, R({{"a", ""}})},
        DecodeCase{"LaterNullRule", R"({"rule":{"pids":[1]},"rule":null})", kNoPIDs, kNoRules},
        DecodeCase{"CmdLineRules",
                   R"({"rule":{"cmd_line_rules":[{"process_name":"SSH","arg_keyword":"-D"},)"
                   R"({"Process_Name":"java","ARG_KEYWORD":null,"x":1},{},null]}})",
                   kNoPIDs, R({{"SSH", "-D"}, {"java", ""}, {"", ""}, {"", ""}})},
        DecodeCase{"StringsUnescaped",
                   "{\"rule\":{\"cmd_line_rules\":[{\"process_name\":\"a\\u00e9\\ud800\xFF\","
                   "\"arg_keyword\":\"\\ud83d\\ude00\\t\"}]}}",
                   kNoPIDs, R({{"a\xC3\xA9\xEF\xBF\xBD\xEF\xBF\xBD", "\xF0\x9F\x98\x80\t"}})}),
    [](const auto& info) { return info.param.name; });

// A row whose text must be refused, with no expected fields because nothing decoded may remain.
struct ErrorCase {
  const char* name;
  std::string json;
  // The complete message, compared for equality. A change of wording in the decoder therefore
  // needs the same change here.
  std::string want;
};

// Names the case in test lists instead of dumping its bytes.
void PrintTo(const ErrorCase& c, std::ostream* os) {
  *os << c.name;
}

class DecodeErrorTest : public ::testing::TestWithParam<ErrorCase> {};

// The fields are checked after the message because a text may be partly decoded before it fails:
// the CutShort row has already read a pid when its input ends.
TEST_P(DecodeErrorTest, Fails) {
  const auto& c = GetParam();
  auto r = DecodeScanRequest(c.json);
  EXPECT_EQ(r.err.message(), c.want);
  EXPECT_FALSE(r.value.Rule.PIDs.has_value());  // the partly decoded request is dropped
  // Matters for rows such as CmdLineRuleNotObject, where the first entry of the list is good and
  // the second is not.
  EXPECT_FALSE(r.value.Rule.Processes.has_value());
}

// A mismatch names the enclosing type, then the path from the top without list indexes:
// ScanRule.rule.pids. At the top level there is no path, so the message says "into value of type".
// The number itself is quoted when a number was expected but does not fit int32, as with 1.5, 1e3
// or 2147483648; even 1.0 is refused. Where another type was expected, the message says just
// "number". The first mismatch is the one reported. Offsets count bytes from zero: in the
// TrailingText row the first object ends at 10, the space is 11 and the stray brace is 12.
INSTANTIATE_TEST_SUITE_P(
    ScanRequest, DecodeErrorTest,
    ::testing::Values(
        ErrorCase{"PidString", R"({"rule":{"pids":["1"]}})",
                  "json: cannot unmarshal string into field ScanRule.rule.pids of type int32"},
        ErrorCase{"PidFraction", R"({"rule":{"pids":[1.5]}})",
                  "json: cannot unmarshal number 1.5 into field ScanRule.rule.pids of type int32"},
        ErrorCase{"PidExponent", R"({"rule":{"pids":[1e3]}})",
                  "json: cannot unmarshal number 1e3 into field ScanRule.rule.pids of type int32"},
        ErrorCase{"PidIntegralFraction", R"({"rule":{"pids":[1.0]}})",
                  "json: cannot unmarshal number 1.0 into field ScanRule.rule.pids of type int32"},
        ErrorCase{"PidTooLarge", R"({"rule":{"pids":[2147483648]}})",
                  "json: cannot unmarshal number 2147483648 into field ScanRule.rule.pids of "
                  "type int32"},
        ErrorCase{"PidTooSmall", R"({"rule":{"pids":[-2147483649]}})",
                  "json: cannot unmarshal number -2147483649 into field ScanRule.rule.pids of "
                  "type int32"},
        ErrorCase{"PidHuge", R"({"rule":{"pids":[123456789012345678901234567890]}})",
                  "json: cannot unmarshal number 123456789012345678901234567890 into field "
                  "ScanRule.rule.pids of type int32"},
        ErrorCase{"PidBool", R"({"rule":{"PIDS":[true]}})",
                  "json: cannot unmarshal bool into field ScanRule.rule.pids of type int32"},
        ErrorCase{"PidArray", R"({"rule":{"pids":[[1]]}})",
                  "json: cannot unmarshal array into field ScanRule.rule.pids of type int32"},
        ErrorCase{"PidsNotArray", R"({"rule":{"pids":{"a":1}}})",
                  "json: cannot unmarshal object into field ScanRule.rule.pids of type list of "
                  "int32"},
        ErrorCase{"PidsNumber", R"({"rule":{"pids":1}})",
                  "json: cannot unmarshal number into field ScanRule.rule.pids of type list of "
                  "int32"},
        ErrorCase{"ParamsArray", "[]",
                  "json: cannot unmarshal array into value of type ScanRequest"},
        ErrorCase{"ParamsArrayOfRules", R"([{"rule":{}}])",
                  "json: cannot unmarshal array into value of type ScanRequest"},
        ErrorCase{"ParamsNumber", "5",
                  "json: cannot unmarshal number into value of type ScanRequest"},
        ErrorCase{"ParamsString", R"("x")",
                  "json: cannot unmarshal string into value of type ScanRequest"},
        ErrorCase{"ParamsBool", "false",
                  "json: cannot unmarshal bool into value of type ScanRequest"},
        ErrorCase{"RuleArray", R"({"rule":[]})",
                  "json: cannot unmarshal array into field ScanRequest.rule of type ScanRule"},
        ErrorCase{"RuleString", R"({"Rule":"x"})",
                  "json: cannot unmarshal string into field ScanRequest.rule of type ScanRule"},
        ErrorCase{"CmdLineRulesNotArray", R"({"rule":{"cmd_line_rules":{}}})",
                  "json: cannot unmarshal object into field ScanRule.rule.cmd_line_rules of type "
                  "list of ProcessRule"},
        ErrorCase{"CmdLineRuleNotObject", R"({"rule":{"cmd_line_rules":[{},2.5]}})",
                  "json: cannot unmarshal number into field ScanRule.rule.cmd_line_rules of type "
                  "ProcessRule"},
        ErrorCase{"ProcessNameNumber", R"({"rule":{"cmd_line_rules":[{"process_name":5}]}})",
                  "json: cannot unmarshal number into field "
                  "ProcessRule.rule.cmd_line_rules.process_name of type string"},
        ErrorCase{"ArgKeywordArray", R"({"rule":{"cmd_line_rules":[{"arg_keyword":["x"]}]}})",
                  "json: cannot unmarshal array into field "
                  "ProcessRule.rule.cmd_line_rules.arg_keyword of type string"},
        ErrorCase{"FirstMismatchWins",
                  R"({"rule":{"cmd_line_rules":[{"arg_keyword":1}],"pids":["a",1.5]},"rule":[]})",
                  "json: cannot unmarshal number into field "
                  "ProcessRule.rule.cmd_line_rules.arg_keyword of type string"},
        // The text is read to its end: a later syntax fault outranks an earlier mismatch.
        ErrorCase{"SyntaxAfterMismatch", R"({"rule":{"pids":["a"]},"x":[1,]})",
                  "json: syntax error at offset 30: unexpected ']' where a value should start"},
        ErrorCase{"CutShort", R"({"rule":{"pids":[1)", "unexpected end of JSON input"},
        ErrorCase{"EmptyText", "", "unexpected end of JSON input"},
        ErrorCase{"TrailingText", R"({"rule":{}} {})",
                  "json: syntax error at offset 12: unexpected '{' after the top-level value"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace hostagent::protocol
