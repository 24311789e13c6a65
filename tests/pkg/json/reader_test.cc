/*
 * Pins down how JSON text becomes a tree of values, by parsing small texts and comparing both the
 * decoded value and the exact bytes it came from. Values carry begin and end offsets into the
 * document's text, so raw text is asked of the document and the integer readers are handed that
 * text. Tables of cases drive the integer, string and malformed-input tests; the others cover
 * duplicate keys, depth and value-count bounds, prefix parsing and randomly mutated input. The
 * error tests keep two cases apart: text that ran out too early, and text that no further bytes
 * could repair.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>

#include "pkg/json/value.h"

namespace hostagent::json {
namespace {

// A failed parse is recorded with its text but does not stop the test, so callers still
// dereference the result. That relies on the parser returning a document beside an error, which
// MalformedTest checks.
std::shared_ptr<Document> MustParse(const std::string& text) {
  auto r = Document::Parse(text);
  EXPECT_TRUE(r.ok()) << text << ": " << r.err.message();
  return r.value;
}

TEST(ReaderTest, KeepsRawTextOfNestedValues) {
  const std::string text = " { \"a\" : [ 1 , {\"b\":null} , -2.5e3 ] , \"c\":\"x\\u0041\" }\n";
  auto doc = MustParse(text);
  const Value& root = doc->root();
  ASSERT_EQ(root.type, Type::kObject);
  // Dropping the first byte and the last leaves out the leading space and the final newline: the
  // root's span runs from brace to brace, without the whitespace around it.
  EXPECT_EQ(doc->Raw(root), text.substr(1, text.size() - 2));
  const Value* a = root.Find("a");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(doc->Raw(*a), "[ 1 , {\"b\":null} , -2.5e3 ]");
  ASSERT_EQ(a->items.size(), 3u);
  EXPECT_EQ(doc->Raw(a->items[0]), "1");
  EXPECT_EQ(doc->Raw(a->items[1]), "{\"b\":null}");
  EXPECT_EQ(doc->Raw(*a->items[1].Find("b")), "null");
  EXPECT_EQ(doc->Raw(a->items[2]), "-2.5e3");
  const Value* c = root.Find("c");
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->str, "xA");
  EXPECT_EQ(doc->Raw(*c), "\"x\\u0041\"");
}

// With no child inside to mark where it ends, an empty container must take its end from its own
// closing bracket. The spaces between the brackets belong to the span; the one before the comma
// does not.
TEST(ReaderTest, EmptyContainersHaveExactSpans) {
  auto doc = MustParse("[ [ ] ,{  }, \"\" ]");
  const auto& items = doc->root().items;
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(doc->Raw(items[0]), "[ ]");
  EXPECT_EQ(doc->Raw(items[1]), "{  }");
  EXPECT_EQ(doc->Raw(items[2]), "\"\"");
  EXPECT_EQ(items[0].type, Type::kArray);
  EXPECT_EQ(items[1].type, Type::kObject);
}

TEST(ReaderTest, TellsAbsentFromNullAndKeepsDuplicates) {
  auto doc = MustParse(R"({"n":null,"k":1,"k":true,"K":"x"})");
  const Value& root = doc->root();
  const Value* n = root.Find("n");
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->type, Type::kNull);
  EXPECT_EQ(root.Find("absent"), nullptr);
  // All four pairs stay in members: both k entries, and K as a key of its own. Only Find settles
  // the duplicate, by giving the later true rather than 1.
  ASSERT_EQ(root.members.size(), 4u);
  const Value* k = root.Find("k");  // exact match, last one
  ASSERT_NE(k, nullptr);
  EXPECT_EQ(k->type, Type::kBool);
  EXPECT_TRUE(k->boolean);
}

// One literal and what each integer reader must make of it. When intOk or uintOk is false, the
// matching i or u is never compared, so the 0 written there says nothing.
struct IntCase {
  const char* text;
  bool intOk;
  int64_t i;
  bool uintOk;
  uint64_t u;
};

// Names the case in test lists instead of dumping its bytes.
void PrintTo(const IntCase& c, std::ostream* os) {
  *os << c.text;
}

class IntegerTest : public ::testing::TestWithParam<IntCase> {};

TEST_P(IntegerTest, ReadsExactly) {
  const auto& c = GetParam();
  auto doc = MustParse(c.text);
  // No row expects 42, so a reader that reports success without storing a number is caught by the
  // comparison below.
  int64_t i = 42;
  uint64_t u = 42;
  EXPECT_EQ(doc->root().AsInt64(doc->text(), &i), c.intOk);
  if (c.intOk) {
    EXPECT_EQ(i, c.i);
  }
  EXPECT_EQ(doc->root().AsUint64(doc->text(), &u), c.uintOk);
  if (c.uintOk) {
    EXPECT_EQ(u, c.u);
  }
}

// The rows sit on both sides of each limit: 9223372036854775808 is one too many for int64_t but
// fits uint64_t, and 18446744073709551616 fits neither. The sign decides for the unsigned reader,
// so -0 is refused there though it reads as 0 when signed. Spelling counts too: 1.0 and 1e3 are
// refused although their values are whole, and so is a quoted 7.
INSTANTIATE_TEST_SUITE_P(
    Reader, IntegerTest,
    ::testing::Values(IntCase{"0", true, 0, true, 0}, IntCase{"-0", true, 0, false, 0},
                      IntCase{"-9223372036854775808", true, INT64_MIN, false, 0},
                      IntCase{"-9223372036854775809", false, 0, false, 0},
                      IntCase{"9223372036854775807", true, INT64_MAX, true, INT64_MAX},
                      IntCase{"9223372036854775808", false, 0, true, 9223372036854775808u},
                      IntCase{"18446744073709551615", false, 0, true, UINT64_MAX},
                      IntCase{"18446744073709551616", false, 0, false, 0},
                      IntCase{"99999999999999999999999", false, 0, false, 0},
                      IntCase{"1.0", false, 0, false, 0}, IntCase{"1e3", false, 0, false, 0},
                      IntCase{"1E3", false, 0, false, 0}, IntCase{"-5", true, -5, false, 0},
                      IntCase{"\"7\"", false, 0, false, 0}));

// The test looks at how a number is written, not at its value: 2e1 equals 20 and still does not
// count. The quoted 3 fails because it is a string.
TEST(ReaderTest, IntegerLiteralOnlyForNumbers) {
  auto doc = MustParse(R"([12, 1.5, "3", 2e1])");
  const auto& items = doc->root().items;
  EXPECT_TRUE(items[0].IsIntegerLiteral(doc->text()));
  EXPECT_FALSE(items[1].IsIntegerLiteral(doc->text()));
  EXPECT_FALSE(items[2].IsIntegerLiteral(doc->text()));
  EXPECT_FALSE(items[3].IsIntegerLiteral(doc->text()));
}

// The json field is a whole document, quotes included, and want holds the expected UTF-8 bytes.
// Both are std::string so that a zero byte can be part of them. The name becomes part of the
// test's name, so it must be unique and made of letters, digits or underscores.
struct StringCase {
  const char* name;
  std::string json;
  std::string want;
};

// Names the case in test lists instead of dumping its bytes.
void PrintTo(const StringCase& c, std::ostream* os) {
  *os << c.name;
}

class StringTest : public ::testing::TestWithParam<StringCase> {};

TEST_P(StringTest, Unescapes) {
  auto doc = MustParse(GetParam().json);
  ASSERT_EQ(doc->root().type, Type::kString);
  EXPECT_EQ(doc->root().str, GetParam().want);
}

// The bytes EF BF BD are U+FFFD, the replacement character. An escaped surrogate without its
// partner gives one of them, and a high one does not swallow what follows: in HighHighLow the
// first is replaced and the second pairs with the low one, d83d and de00 making U+1F600. Invalid
// raw bytes are replaced one by one, so the two bytes of TruncatedSequence give two replacements
// and the three of EncodedSurrogate give three.
INSTANTIATE_TEST_SUITE_P(
    Reader, StringTest,
    ::testing::Values(
        StringCase{"SimpleEscapes", R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
        StringCase{"Nul", R"("a\u0000b")", std::string("a\0b", 3)},
        StringCase{"BmpEscape", R"("\u00e9\u20AC")", "\xC3\xA9\xE2\x82\xAC"},
        StringCase{"PairedSurrogates", R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
        StringCase{"LoneHigh", R"("\ud83dx")", "\xEF\xBF\xBDx"},
        StringCase{"LoneHighAtEnd", R"("\ud83d")", "\xEF\xBF\xBD"},
        StringCase{"HighThenNonSurrogate", R"("\ud83d\u0041")",
                   "\xEF\xBF\xBD"
                   "A"},
        StringCase{"HighHighLow", R"("\ud83d\ud83d\ude00")", "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
        StringCase{"LoneLow", R"("\ude00")", "\xEF\xBF\xBD"},
        StringCase{"LowThenHigh", R"("\ude00\ud83d")", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        StringCase{"RawMultibyteKept", "\"\xF0\x9F\x98\x80\"", "\xF0\x9F\x98\x80"},
        StringCase{"InvalidByte", "\"a\xFFz\"", "a\xEF\xBF\xBDz"},
        StringCase{"TruncatedSequence", "\"\xE2\x82\"", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        StringCase{"EncodedSurrogate", "\"\xED\xA0\x80\"", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        StringCase{"Overlong", "\"\xC0\x80\"", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        StringCase{"DelRaw", "\"\x7F\"", "\x7F"}),
    [](const auto& info) { return info.param.name; });

TEST(ReaderTest, KeysAreUnescapedToo) {
  auto doc = MustParse("{\"\\u0070ids\":1,\"a\xFF\":2}");
  EXPECT_NE(doc->root().Find("pids"), nullptr);
  EXPECT_NE(doc->root().Find("a\xEF\xBF\xBD"), nullptr);
}

struct MalformedCase {
  const char* name;
  std::string text;
  ErrorKind kind;
};

// Names the case in test lists instead of dumping its bytes.
void PrintTo(const MalformedCase& c, std::ostream* os) {
  *os << c.name;
}

class MalformedTest : public ::testing::TestWithParam<MalformedCase> {};

TEST_P(MalformedTest, IsRefused) {
  const auto& c = GetParam();
  auto r = Document::Parse(c.text);
  EXPECT_EQ(r.err.kind(), c.kind) << r.err.message();
  ASSERT_NE(r.value, nullptr);  // a defined value beside the error
  // The root beside an error must be null, so a caller never sees a half-built tree.
  EXPECT_EQ(r.value->root().type, Type::kNull);
  if (c.kind == ErrorKind::kUnexpectedEnd) {
    EXPECT_EQ(r.err.message(), "unexpected end of JSON input");
  } else {
    // Searching backwards from position 0 can match only at the very start, which makes this a
    // test for the prefix; the offset that follows it is left open.
    EXPECT_EQ(r.err.message().rfind("json: syntax error at offset ", 0), 0u) << r.err.message();
  }
}

// Syntax errors have no kind of their own here and arrive as kGeneric, which is why IsRefused also
// checks how the message begins.
constexpr ErrorKind kSyntax = ErrorKind::kGeneric;
constexpr ErrorKind kEnd = ErrorKind::kUnexpectedEnd;

// A kEnd text could still be completed by more bytes, while a kSyntax text already holds a byte
// that cannot stand where it is. Compare 1. with 1.e5: the first only lacks a digit, the second
// has an e in its place. NulByteBetween passes its length, 7, because the string would otherwise
// end at the zero byte.
INSTANTIATE_TEST_SUITE_P(
    Reader, MalformedTest,
    ::testing::Values(
        MalformedCase{"Empty", "", kEnd}, MalformedCase{"OnlySpace", " \n\t\r", kEnd},
        MalformedCase{"OpenArray", "[1,", kEnd}, MalformedCase{"OpenObject", "{\"a\":", kEnd},
        MalformedCase{"OpenKey", "{\"a", kEnd}, MalformedCase{"OpenString", "\"abc", kEnd},
        MalformedCase{"OpenEscape", "\"\\", kEnd}, MalformedCase{"ShortUnicode", "\"\\u12", kEnd},
        MalformedCase{"PartialLiteral", "tru", kEnd}, MalformedCase{"BareMinus", "-", kEnd},
        MalformedCase{"OpenFraction", "1.", kEnd}, MalformedCase{"OpenExponent", "1e+", kEnd},
        MalformedCase{"TrailingCommaArray", "[1,]", kSyntax},
        MalformedCase{"TrailingCommaObject", "{\"a\":1,}", kSyntax},
        MalformedCase{"LeadingZero", "01", kSyntax},
        MalformedCase{"LeadingZeroInArray", "[01]", kSyntax},
        MalformedCase{"LeadingPlus", "+1", kSyntax}, MalformedCase{"BareDot", ".5", kSyntax},
        MalformedCase{"DotNoDigits", "1.e5", kSyntax}, MalformedCase{"HexNumber", "0x10", kSyntax},
        MalformedCase{"NaN", "NaN", kSyntax}, MalformedCase{"Infinity", "-Infinity", kSyntax},
        MalformedCase{"LineComment", "[1]//x", kSyntax},
        MalformedCase{"BlockComment", "/*x*/1", kSyntax},
        MalformedCase{"SingleQuotes", "'a'", kSyntax},
        MalformedCase{"UnquotedKey", "{a:1}", kSyntax},
        MalformedCase{"MissingColon", "{\"a\" 1}", kSyntax},
        MalformedCase{"MissingComma", "[1 2]", kSyntax},
        MalformedCase{"RawControlInString", "\"a\tb\"", kSyntax},
        MalformedCase{"RawNewlineInString", "\"a\nb\"", kSyntax},
        MalformedCase{"BadEscape", "\"\\x41\"", kSyntax},
        MalformedCase{"BadUnicodeDigit", "\"\\u12g4\"", kSyntax},
        MalformedCase{"TwoValues", "1 2", kSyntax}, MalformedCase{"Garbage", "[1]x", kSyntax},
        MalformedCase{"CapitalLiteral", "True", kSyntax},
        MalformedCase{"WrongLiteral", "nul1", kSyntax},
        MalformedCase{"MismatchedBrackets", "[1}", kSyntax},
        MalformedCase{"NulByteBetween", std::string("[1,\0 2]", 7), kSyntax},
        MalformedCase{"NonBreakingSpace",
                      "\xC2\xA0"
                      "1",
                      kSyntax},
        MalformedCase{"ByteOrderMark",
                      "\xEF\xBB\xBF"
                      "1",
                      kSyntax}),
    [](const auto& info) { return info.param.name; });

// Nested(3) gives [[[]]], where the innermost array is empty and counts as a level. The depth must
// not be negative, since the cast would turn it into a huge length.
std::string Nested(int depth) {
  return std::string(static_cast<size_t>(depth), '[') +
         std::string(static_cast<size_t>(depth), ']');
}

TEST(ReaderTest, DepthBound) {
  auto ok = Document::Parse(Nested(kMaxDepth));
  ASSERT_TRUE(ok.ok()) << ok.err.message();
  const Value* v = &ok.value->root();
  // Counting starts at 1 for the root and goes up once per step inwards, so the loop ends on the
  // empty innermost array with the full depth.
  int depth = 1;
  while (!v->items.empty()) {
    v = &v->items[0];
    ++depth;
  }
  EXPECT_EQ(depth, kMaxDepth);

  auto tooDeep = Document::Parse(Nested(kMaxDepth + 1));
  EXPECT_FALSE(tooDeep.ok());
  // The bound is spelled out as a number here, so a change to kMaxDepth has to be carried into
  // this text as well.
  EXPECT_NE(tooDeep.err.message().find("nesting deeper than 10000"), std::string::npos)
      << tooDeep.err.message();

  // Objects count the same as arrays, and a huge unclosed nest is refused at the bound.
  std::string objects;
  for (int i = 0; i < kMaxDepth; ++i) objects += "{\"a\":";
  // The 1 in the middle adds no level: kMaxDepth objects around a scalar are still accepted.
  EXPECT_EQ(Document::Parse(objects + "1" + std::string(kMaxDepth, '}')).err.message(), "");
  EXPECT_FALSE(Document::Parse(std::string(1000000, '[')).err.Is(ErrorKind::kUnexpectedEnd));
}

TEST(ParsePrefixTest, IgnoresWhatFollowsTheValue) {
  auto r = Document::ParsePrefix("  {\"a\":[1,2]}\r\ngarbage{");
  ASSERT_TRUE(r.ok()) << r.err.message();
  EXPECT_EQ(r.value->Raw(r.value->root()), "{\"a\":[1,2]}");
  r = Document::ParsePrefix("12 34");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value->Raw(r.value->root()), "12");
  // A number has no closing mark, so the end of the text has to finish it: 7 is complete, not cut
  // short.
  r = Document::ParsePrefix("7");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value->Raw(r.value->root()), "7");
}

TEST(ParsePrefixTest, TellsCutShortFromSyntaxError) {
  // Empty and all-space texts count as cut short too, because a value could still follow.
  for (const char* cut : {"{\"method\":\"pi", "{\"a\":[1,2", "", "  ", "{\"a\":tr", "[1.5e"}) {
    auto r = Document::ParsePrefix(cut);
    EXPECT_TRUE(r.err.Is(ErrorKind::kUnexpectedEnd)) << cut << ": " << r.err.message();
    EXPECT_EQ(r.err.message(), "unexpected end of JSON input");
  }
  for (const char* bad : {"{\"a\":x}", "]", "{,}", "[1;2]"}) {
    auto r = Document::ParsePrefix(bad);
    EXPECT_TRUE(r.err.Is(ErrorKind::kGeneric)) << bad << ": " << r.err.message();
  }
}

// Mutated and random texts must never crash or read out of bounds (run under the sanitizers),
// and whatever parses must have spans inside the text.
TEST(ReaderTest, SurvivesMutatedInput) {
  const std::string seeds[] = {
      R"({"rule":{"pids":[1,2,-3],"cmd_line_rules":[{"process_name":"a\u00e9\ud83d\ude00"}]}})",
      R"([true,false,null,1.5e-3,"x\"y",{"":[]}])",
      "\"\xF0\x9F\x98\x80\xE2\x82\xAC\\n\"",
  };
  // The fixed seed makes each run produce the same texts, so a failure can be repeated.
  std::mt19937 rng(12345);
  const char alphabet[] = "{}[]\",:\\u0123456789abcdefEtrnl-+. \x80\xBF\xED\xF4\xFF";
  for (int round = 0; round < 20000; ++round) {
    std::string text = seeds[static_cast<size_t>(round) % std::size(seeds)];
    const int edits = 1 + static_cast<int>(rng() % 4);
    // An erase can leave the text empty, and the remainder by its size would then divide by zero;
    // hence the check before each edit.
    for (int e = 0; e < edits && !text.empty(); ++e) {
      const size_t at = rng() % text.size();
      switch (rng() % 3) {
        case 0:
          // Taking 1 from sizeof leaves out the literal's terminating zero byte, so it is never
          // picked.
          text[at] = alphabet[rng() % (sizeof alphabet - 1)];
          break;
        case 1:
          // Near the end fewer bytes may be left than asked for; erase then stops at the end of
          // the string.
          text.erase(at, 1 + rng() % 3);
          break;
        default:
          text.insert(at, 1, alphabet[rng() % (sizeof alphabet - 1)]);
      }
    }
    // Each text goes through both entry points, as one with bytes after its value can pass as a
    // prefix and fail as a whole.
    for (bool prefix : {false, true}) {
      auto r = prefix ? Document::ParsePrefix(text) : Document::Parse(text);
      ASSERT_NE(r.value, nullptr);
      if (r.ok()) {
        const Value& root = r.value->root();
        ASSERT_LE(root.begin, root.end);
        ASSERT_LE(root.end, text.size());
      } else {
        ASSERT_FALSE(r.err.message().empty());
      }
    }
  }
}

}  // namespace
}  // namespace hostagent::json

namespace hostagent::json {
namespace {

// Keys are not counted: {"a":[true]} is an object, an array and a scalar, 3 in all, and fits a
// limit of 3. [1,2,3] makes 4 with the array itself and is refused. The limit is inclusive, and
// both entry points must agree on it.
TEST(ReaderLimits, ValueCountBound) {
  // Scalars, arrays and objects each count one value.
  struct Case {
    const char* text;
    size_t limit;
    bool ok;
  } cases[] = {
      {"[1,2]", 3, true},
      {"[1,2,3]", 3, false},
      {"{\"a\":[true]}", 3, true},
      {"{\"a\":[true,null]}", 3, false},
      {"7", 1, true},
      {"[]", 1, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Document::Parse(c.text, c.limit).ok(), c.ok) << c.text;
    EXPECT_EQ(Document::ParsePrefix(c.text, c.limit).ok(), c.ok) << c.text;
  }
  EXPECT_TRUE(Document::Parse("[1,2,3]").ok()) << "no bound by default";
}

}  // namespace
}  // namespace hostagent::json
