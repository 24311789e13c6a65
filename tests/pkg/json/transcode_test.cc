#include "pkg/json/transcode.h"

#include <gtest/gtest.h>

#include <string>

#include "pkg/json/value.h"

namespace hostagent::json {
namespace {

struct Case {
  const char* name;
  std::string in;
  std::string want;  // the text written again; "" for a text refused
};

void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

class TranscodeTest : public ::testing::TestWithParam<Case> {};

// What a peer chose byte by byte never passes: white space between tokens goes, strings are
// escaped by the writer's rules, broken UTF-8 is replaced. And the transcoder accepts exactly
// what the document parser accepts.
TEST_P(TranscodeTest, WritesTheWritersTextOrRefusesAsTheParserDoes) {
  const Case& c = GetParam();
  auto got = Transcode(c.in);
  auto parsed = Document::Parse(c.in);
  if (c.want.empty()) {
    EXPECT_FALSE(got.ok());
    ASSERT_FALSE(parsed.ok());
    EXPECT_EQ(got.err.message(), parsed.err.message());
    return;
  }
  ASSERT_TRUE(got.ok()) << got.err.message();
  EXPECT_EQ(got.value, c.want);
  ASSERT_TRUE(parsed.ok());
}

INSTANTIATE_TEST_SUITE_P(
    Transcode, TranscodeTest,
    ::testing::Values(
        Case{"LineBreaksBetweenTokens", "[\n{\"a\" :\r\n1}\n,\n{\"done\":true}\n]",
             R"([{"a":1},{"done":true}])"},
        Case{"MarkupAndSeparators", "\"<b>&\xe2\x80\xa8\"", R"("\u003cb\u003e\u0026\u2028")"},
        Case{"InvalidUTF8", "{\"k\xff\":\"a\xc3\"}", "{\"k\xef\xbf\xbd\":\"a\xef\xbf\xbd\"}"},
        Case{"EscapesKept", R"("\u0001\n\/\ud83d\ude00")", "\"\\u0001\\n/\xf0\x9f\x98\x80\""},
        Case{"NumbersAsWritten", "[-0.5e+3, 12, 0]", "[-0.5e+3,12,0]"},
        Case{"Literals", " [true,false,null] ", "[true,false,null]"},
        Case{"EmptyContainers", "{\"a\":[],\"b\":{}}", R"({"a":[],"b":{}})"},
        Case{"RawControlByte", "\"a\x01\"", ""}, Case{"LeadingZero", "[01]", ""},
        Case{"TrailingComma", "[1,]", ""}, Case{"Unterminated", "{\"a\":[1", ""},
        Case{"AfterTheValue", "1 2", ""}, Case{"BadKey", "{1:2}", ""}));

TEST(Transcode, StopsAtItsOutputBound) {
  // Each '<' is written as six bytes: the bound is on what is written, not on what was read.
  auto got = Transcode("\"" + std::string(1000, '<') + "\"", TranscodeOptions{5000});
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.err.Is(ErrorKind::kTooLarge));
  EXPECT_TRUE(Transcode("\"" + std::string(1000, '<') + "\"", TranscodeOptions{6002}).ok());
}

TEST(Transcode, TellsTheTopLevelMembersOfAnObject) {
  std::vector<MemberSpan> members;
  auto got = Transcode(R"({ "sockets" : [ {"a":[1]} ], "n":2, "sockets":"again" })",
                       TranscodeOptions{static_cast<size_t>(-1), &members});
  ASSERT_TRUE(got.ok()) << got.err.message();
  ASSERT_EQ(members.size(), 3u);
  auto text = [&](const MemberSpan& m) { return got.value.substr(m.begin, m.end - m.begin); };
  EXPECT_EQ(text(members[0]), R"([{"a":[1]}])");
  EXPECT_EQ(text(members[1]), "2");
  EXPECT_EQ(text(*FindMember(members, "sockets")), R"("again")");
  EXPECT_EQ(FindMember(members, "a"), nullptr);
}

TEST(Transcode, DeepNestingIsBoundedLikeTheParsers) {
  const std::string deep = std::string(kMaxDepth + 1, '[') + std::string(kMaxDepth + 1, ']');
  auto got = Transcode(deep);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.err.message(), Document::Parse(deep).err.message());
}

}  // namespace
}  // namespace hostagent::json
