/*
 * Pins the exact bytes that the JSON writer puts out and the errors it reports. Tables of cases
 * feed parameterised fixtures for escaping, number notation and non-finite values, while plain
 * tests cover nesting, random round trips and Marshal. A value travels from a direct Writer call,
 * or from Encodable through WriteJSON, into the writer's text, which is then compared as a whole
 * string. A bad value does not stop the calls that follow it; the failure stays in the writer and
 * is read from err() afterwards, so a test that compares text successfully checks err() or the
 * result first where a failure could hide.
 */
#include "pkg/json/writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>

#include "pkg/json/encodable.h"

namespace hostagent::json {
namespace {

// AppendQuoted adds to the string it is given, so starting from an empty one leaves just the
// quoted form, surrounding quotes included.
std::string Quoted(std::string_view s) {
  std::string out;
  AppendQuoted(out, s);
  return out;
}

struct EscapeCase {
  // Becomes part of the test's name through the lambda at the end of each table, so it must be
  // unique within its table and hold nothing but letters, digits and underscores.
  const char* name;
  // Held as std::string so that it can contain NUL. Such a row must pass the length too, as in
  // std::string("\x00\x01\x1f\x0b", 4); built from the bare literal it would end at the first NUL
  // and be empty.
  std::string in;
  std::string want;
};

// Names the case in test lists instead of dumping its bytes.
void PrintTo(const EscapeCase& c, std::ostream* os) {
  *os << c.name;
}

// Has no state of its own. The separate type is what ties the wire table to its test, since
// LogEscapeTest takes the same kind of row.
class EscapeTest : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(EscapeTest, WritesExactText) {
  EXPECT_EQ(Quoted(GetParam().in), GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(
    Writer, EscapeTest,
    ::testing::Values(
        EscapeCase{"Empty", "", R"("")"},
        EscapeCase{"QuoteAndBackslash", "a\"b\\c", R"("a\"b\\c")"},
        EscapeCase{"ShortControls", "\b\f\n\r\t", R"("\b\f\n\r\t")"},
        EscapeCase{"OtherControls", std::string("\x00\x01\x1f\x0b", 4),
                   R"("\u0000\u0001\u001f\u000b")"},
        EscapeCase{"HtmlCharacters", "<a>&", R"("\u003ca\u003e\u0026")"},
        EscapeCase{"SlashAndDelRaw", "/\x7f", "\"/\x7f\""},
        EscapeCase{"ValidMultibyteRaw", "h\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
                   "\"h\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\""},
        EscapeCase{"LineAndParagraphSeparators",
                   "a\xE2\x80\xA8"
                   "b\xE2\x80\xA9",
                   R"("a\u2028b\u2029")"},
        EscapeCase{"NeighbourOfSeparatorsRaw", "\xE2\x80\xAA", "\"\xE2\x80\xAA\""},
        EscapeCase{"C1ControlRaw", "\xC2\x85\xC2\x9B", "\"\xC2\x85\xC2\x9B\""},
        EscapeCase{"BidiOverridesAndIsolatesRaw", "\xE2\x80\xAE\xE2\x81\xA6",
                   "\"\xE2\x80\xAE\xE2\x81\xA6\""},
        EscapeCase{"LoneContinuationByte", "a\x80z", R"("a\ufffdz")"},
        EscapeCase{"ByteFF", "\xff", R"("\ufffd")"},
        EscapeCase{"TruncatedSequenceOnePerByte", "\xE2\x82", R"("\ufffd\ufffd")"},
        EscapeCase{"TruncatedBeforeAscii",
                   "\xF0\x9F\x98"
                   "A",
                   R"("\ufffd\ufffd\ufffdA")"},
        EscapeCase{"OverlongTwoByte", "\xC0\xAF", R"("\ufffd\ufffd")"},
        EscapeCase{"OverlongThreeByte", "\xE0\x80\xAF", R"("\ufffd\ufffd\ufffd")"},
        EscapeCase{"OverlongFourByte", "\xF0\x80\x80\xAF", R"("\ufffd\ufffd\ufffd\ufffd")"},
        EscapeCase{"EncodedSurrogate", "\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},
        EscapeCase{"LastBeforeSurrogatesRaw", "\xED\x9F\xBF", "\"\xED\x9F\xBF\""},
        EscapeCase{"AboveMaxCodePoint", "\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
        EscapeCase{"MaxCodePointRaw", "\xF4\x8F\xBF\xBF", "\"\xF4\x8F\xBF\xBF\""},
        EscapeCase{"LeadF5", "\xF5\x80\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
        EscapeCase{"TabLessThanFF", "a\t<\xff", R"("a\t\u003c\ufffd")"}),
    [](const auto& info) { return info.param.name; });

// Text quoted into a log line: the wire escaping plus the characters that would let a peer hide
// or reorder what an operator reads in a terminal.
std::string LogQuoted(std::string_view s) {
  std::string out;
  AppendLogQuoted(out, s);
  return out;
}

// Runs the same kind of row through AppendLogQuoted, under a type of its own so that the two
// tables stay apart.
class LogEscapeTest : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(LogEscapeTest, WritesExactText) {
  EXPECT_EQ(LogQuoted(GetParam().in), GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(
    Writer, LogEscapeTest,
    ::testing::Values(
        EscapeCase{"Plain", "abc", R"("abc")"},
        EscapeCase{"WireEscapesKept", std::string("\"\\\n\x00<\x1b", 6),
                   R"("\"\\\n\u0000\u003c\u001b")"},
        EscapeCase{"Del", "a\x7f", R"("a\u007f")"},
        EscapeCase{"FirstAndLastC1", "\xC2\x80\xC2\x9F", R"("\u0080\u009f")"},
        EscapeCase{"NextLineAndCSI", "\xC2\x85x\xC2\x9B", R"("\u0085x\u009b")"},
        EscapeCase{"AfterC1Raw", "\xC2\xA0\xC3\xA9", "\"\xC2\xA0\xC3\xA9\""},
        EscapeCase{"EmbeddingsAndOverrides",
                   "\xE2\x80\xAA\xE2\x80\xAB\xE2\x80\xAC\xE2\x80\xAD\xE2\x80\xAE",
                   R"("\u202a\u202b\u202c\u202d\u202e")"},
        EscapeCase{"Isolates", "\xE2\x81\xA6\xE2\x81\xA7\xE2\x81\xA8\xE2\x81\xA9",
                   R"("\u2066\u2067\u2068\u2069")"},
        EscapeCase{"DirectionMarks", "\xE2\x80\x8E\xE2\x80\x8F\xD8\x9C", R"("\u200e\u200f\u061c")"},
        EscapeCase{"NeighboursOfBidiRaw", "\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA",
                   "\"\\u2029\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA\""},
        EscapeCase{"InvalidUTF8", "\xff\xC2\xE2\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
        EscapeCase{"OverlongDel", "\xC1\xBF", R"("\ufffd\ufffd")"},
        EscapeCase{"OtherScriptsRaw", "\xD7\x90\xF0\x9F\x98\x80", "\"\xD7\x90\xF0\x9F\x98\x80\""}),
    [](const auto& info) { return info.param.name; });

struct NumberCase {
  const char* name;
  // A callback rather than a value, so one table can mix Int, Uint, Float and Double. The method
  // matters: 0.1f written by Float gives 0.1, but widened to double it would need many more digits
  // to read back.
  std::function<void(Writer&)> write;
  std::string want;
};

// Names the case in test lists instead of dumping its bytes.
void PrintTo(const NumberCase& c, std::ostream* os) {
  *os << c.name;
}

class NumberTest : public ::testing::TestWithParam<NumberCase> {};

TEST_P(NumberTest, WritesExactText) {
  Writer w;
  GetParam().write(w);
  ASSERT_TRUE(w.err().ok()) << w.err().message();
  EXPECT_EQ(w.str(), GetParam().want);
}

// Plain notation covers magnitudes from 1e-6 up to but not including 1e21; outside that range an
// exponent is written with its sign and without padding zeros. So 1e20 is spelled out in full,
// 1e21 becomes 1e+21, and 9.99e-7 keeps its exponent. The lower limit has to be judged at the
// field's own precision: 1e-6f widened to double is slightly below 1e-6, yet 0.000001 is expected.
INSTANTIATE_TEST_SUITE_P(
    Writer, NumberTest,
    ::testing::Values(
        NumberCase{"Int64Min", [](Writer& w) { w.Int(std::numeric_limits<int64_t>::min()); },
                   "-9223372036854775808"},
        NumberCase{"Int64Max", [](Writer& w) { w.Int(std::numeric_limits<int64_t>::max()); },
                   "9223372036854775807"},
        NumberCase{"Uint64Max", [](Writer& w) { w.Uint(std::numeric_limits<uint64_t>::max()); },
                   "18446744073709551615"},
        NumberCase{"IntZero", [](Writer& w) { w.Int(0); }, "0"},
        NumberCase{"Float12_3", [](Writer& w) { w.Float(12.3f); }, "12.3"},
        NumberCase{"FloatTenth", [](Writer& w) { w.Float(0.1f); }, "0.1"},
        NumberCase{"DoubleFifty", [](Writer& w) { w.Double(50); }, "50"},
        NumberCase{"DoubleHundred", [](Writer& w) { w.Double(100); }, "100"},
        NumberCase{"DoubleZero", [](Writer& w) { w.Double(0); }, "0"},
        // Negative zero keeps its sign.
        NumberCase{"DoubleNegativeZero", [](Writer& w) { w.Double(-0.0); }, "-0"},
        NumberCase{"DoubleFraction", [](Writer& w) { w.Double(-12.375); }, "-12.375"},
        NumberCase{"DoubleSmallPlain", [](Writer& w) { w.Double(0.000123); }, "0.000123"},
        NumberCase{"Double5em7", [](Writer& w) { w.Double(5e-7); }, "5e-7"},
        NumberCase{"Double2_5em10", [](Writer& w) { w.Double(2.5e-10); }, "2.5e-10"},
        NumberCase{"Double3e21", [](Writer& w) { w.Double(3e21); }, "3e+21"},
        NumberCase{"DoubleNeg3e21", [](Writer& w) { w.Double(-3e21); }, "-3e+21"},
        NumberCase{"Double1e21", [](Writer& w) { w.Double(1e21); }, "1e+21"},
        NumberCase{"DoubleBelow1e21", [](Writer& w) { w.Double(1e20); }, "100000000000000000000"},
        NumberCase{"Double1em6", [](Writer& w) { w.Double(1e-6); }, "0.000001"},
        NumberCase{"DoubleBelow1em6", [](Writer& w) { w.Double(9.99e-7); }, "9.99e-7"},
        NumberCase{"Double1e100", [](Writer& w) { w.Double(1e100); }, "1e+100"},
        NumberCase{"DoubleDenormal", [](Writer& w) { w.Double(5e-324); }, "5e-324"},
        NumberCase{"DoubleMax", [](Writer& w) { w.Double(std::numeric_limits<double>::max()); },
                   "1.7976931348623157e+308"},
        NumberCase{"DoubleShortest", [](Writer& w) { w.Double(0.1 + 0.2); }, "0.30000000000000004"},
        NumberCase{"Float1e21", [](Writer& w) { w.Float(1e21f); }, "1e+21"},
        NumberCase{"Float1em6", [](Writer& w) { w.Float(1e-6f); }, "0.000001"},
        NumberCase{"Float5em7", [](Writer& w) { w.Float(5e-7f); }, "5e-7"},
        NumberCase{"FloatThird", [](Writer& w) { w.Float(1.0f / 3); }, "0.33333334"},
        NumberCase{"FloatHundred", [](Writer& w) { w.Float(100.0f); }, "100"}),
    [](const auto& info) { return info.param.name; });

// Whatever notation is chosen, the text must read back to the very same value at the field's
// precision, and must be valid JSON number syntax (no "+" mantissa, no leading zeros, no "e+0x").
TEST(WriterTest, FloatsReadBackExactly) {
  // The fixed seed makes a failing value come up again on the next run.
  std::mt19937_64 rng(2024);
  // Checks the syntax alone; the callers check the value. The ASSERT macros return from this
  // lambda and not from the test, so the comparison after a failed check still runs.
  auto check = [](const std::string& text) {
    ASSERT_FALSE(text.empty());
    ASSERT_EQ(text.find_first_not_of("-0123456789.e+"), std::string::npos) << text;
    // In 5e-7 the 'e' is at index 1, the sign at 2 and the first exponent digit at 3, which must
    // not be a zero.
    const size_t e = text.find('e');
    if (e != std::string::npos) {
      ASSERT_TRUE(text[e + 1] == '+' || text[e + 1] == '-') << text;
      ASSERT_NE(text[e + 2], '0') << text;
    }
    // Index of the first digit, past a minus sign if there is one. A lone 0 or -0 is too short for
    // the test below; anything longer that starts with a zero must go on with a point, as 0.5
    // does.
    const size_t digits = text[0] == '-' ? 1 : 0;
    if (text.size() > digits + 1 && text[digits] == '0') {
      ASSERT_EQ(text[digits + 1], '.') << text;
    }
  };
  for (int i = 0; i < 20000; ++i) {
    // Random bits instead of random numbers reach every kind of exponent, denormals included. The
    // float is made from the upper half of the same bits.
    const uint64_t bits = rng();
    double d;
    std::memcpy(&d, &bits, sizeof d);
    float f;
    const auto fbits = static_cast<uint32_t>(bits >> 32);
    std::memcpy(&f, &fbits, sizeof f);
    // Bit patterns for NaN and the infinities are skipped because the writer reports an error for
    // them.
    if (std::isfinite(d)) {
      Writer w;
      w.Double(d);
      check(w.str());
      // Equality treats 0 and -0 as the same, so the sign of zero rests on the DoubleNegativeZero
      // row.
      EXPECT_EQ(std::strtod(w.str().c_str(), nullptr), d) << w.str();
    }
    if (std::isfinite(f)) {
      Writer w;
      w.Float(f);
      check(w.str());
      // Must be strtof: the shortest text for a float names a slightly different number when it is
      // read as a double.
      EXPECT_EQ(std::strtof(w.str().c_str(), nullptr), f) << w.str();
    }
    // Values spread over the plain range too, where the point moves through the digits.
    const double scaled =
        std::ldexp(static_cast<double>(bits % 1000003), static_cast<int>(i % 90) - 60);
    // The scaled value is a whole number below 1000003 times a power of two from -60 to 29, so it
    // runs from 0 to about 5e14 and crosses the 1e-6 switch of notation.
    Writer w;
    w.Double(scaled);
    check(w.str());
    EXPECT_EQ(std::strtod(w.str().c_str(), nullptr), scaled) << w.str();
    Writer wf;
    // The cast loses nothing, since a factor below 1000003 fits in a float's 24 bits of precision.
    wf.Float(static_cast<float>(scaled));
    check(wf.str());
    EXPECT_EQ(std::strtof(wf.str().c_str(), nullptr), static_cast<float>(scaled)) << wf.str();
  }
}

struct NonFiniteCase {
  const char* name;
  double value;
  // Selects Float over Double. NaN and the infinities survive the cast to float, so both methods
  // must give the same message.
  bool asFloat;
  const char* want;
};

// Names the case in test lists instead of dumping its bytes.
void PrintTo(const NonFiniteCase& c, std::ostream* os) {
  *os << c.name;
}

class NonFiniteTest : public ::testing::TestWithParam<NonFiniteCase> {};

// The bad value sits inside an array that is closed afterwards, which shows that later calls
// neither clear nor replace the error.
TEST_P(NonFiniteTest, FailsWithUnsupportedValue) {
  const auto& c = GetParam();
  Writer w;
  w.BeginArray();
  if (c.asFloat) {
    w.Float(static_cast<float>(c.value));
  } else {
    w.Double(c.value);
  }
  w.EndArray();
  EXPECT_EQ(w.err().kind(), ErrorKind::kUnsupportedValue);
  EXPECT_EQ(w.err().message(), c.want);
}

INSTANTIATE_TEST_SUITE_P(
    Writer, NonFiniteTest,
    ::testing::Values(
        NonFiniteCase{"DoubleNaN", std::nan(""), false, "json: unsupported value: NaN"},
        NonFiniteCase{"DoublePosInf", HUGE_VAL, false, "json: unsupported value: +Inf"},
        NonFiniteCase{"DoubleNegInf", -HUGE_VAL, false, "json: unsupported value: -Inf"},
        NonFiniteCase{"FloatNaN", std::nan(""), true, "json: unsupported value: NaN"},
        NonFiniteCase{"FloatPosInf", HUGE_VAL, true, "json: unsupported value: +Inf"},
        NonFiniteCase{"FloatNegInf", -HUGE_VAL, true, "json: unsupported value: -Inf"}),
    [](const auto& info) { return info.param.name; });

// Two different bad values are needed to tell the first error from the last: the message must name
// -Inf, not NaN.
TEST(WriterTest, FirstNonFiniteErrorIsKept) {
  Writer w;
  w.Double(-HUGE_VAL);
  w.Double(std::nan(""));
  EXPECT_EQ(w.err().message(), "json: unsupported value: -Inf");
}

TEST(WriterTest, NestedContainersAreCompact) {
  Writer w;
  w.BeginObject();
  w.Key("a");
  w.BeginArray();
  w.Int(1);
  w.BeginObject();
  w.EndObject();
  w.BeginArray();
  w.EndArray();
  w.Null();
  w.EndArray();
  w.Key("b<");
  w.Bool(true);
  w.Key("c");
  w.Raw(R"({"x":[1,2]})");
  w.Key("d");
  w.Bool(false);
  w.EndObject();
  ASSERT_TRUE(w.err().ok());
  EXPECT_EQ(w.str(), R"({"a":[1,{},[],null],"b\u003c":true,"c":{"x":[1,2]},"d":false})");
}

// The members are declared in the opposite order to the output, so the expected text shows that
// WriteJSON decides the order.
struct Pair {
  double cpu;
  std::string name;
};
// No test calls this directly; it is reached through Encodable::Of and Marshal.
void WriteJSON(Writer& w, const Pair& p) {
  w.BeginObject();
  w.Key("name");
  w.String(p.name);
  w.Key("cpu");
  w.Double(p.cpu);
  w.EndObject();
}

TEST(MarshalTest, EncodesRecordsAndEmpty) {
  auto r = Marshal(Encodable::Of(Pair{1.5, "a&b"}));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value, R"({"name":"a\u0026b","cpu":1.5})");

  // An Encodable that holds nothing is written as null, not as empty text.
  r = Marshal(Encodable());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value, "null");

  r = Marshal(Encodable::Of(std::string("x\ny")));
  EXPECT_EQ(r.value, R"("x\ny")");

  // RawJSON goes through as it stands: the space after the comma is kept, although the writer puts
  // none there itself.
  r = Marshal(Encodable::Of(RawJSON{R"([1, 2])"}));
  EXPECT_EQ(r.value, "[1, 2]");
}

// The name member is written before cpu fails, so the empty value shows that Marshal drops the
// partial text.
TEST(MarshalTest, NonFiniteGivesEmptyTextAndError) {
  auto r = Marshal(Encodable::Of(Pair{std::nan(""), "x"}));
  EXPECT_EQ(r.err.kind(), ErrorKind::kUnsupportedValue);
  EXPECT_EQ(r.err.message(), "json: unsupported value: NaN");
  EXPECT_EQ(r.value, "");
}

}  // namespace
}  // namespace hostagent::json
