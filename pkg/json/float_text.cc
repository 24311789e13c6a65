#include "pkg/json/float_text.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>

namespace hostagent::json {

namespace {

// Lays out the shortest round-trip digits of `v`, choosing the notation by magnitude.
template <class F>
void AppendFloat(std::string& out, F v, F plainLow, F plainHigh) {
  if (v == 0) {
    // Negative zero keeps its sign ("-0"); it reads back as the same value.
    out += std::signbit(v) ? "-0" : "0";
    return;
  }
  // Scientific form with no precision yields the shortest digits that round-trip at F's
  // precision, e.g. "-1.2345e+02"; the notation is then rebuilt from digits and exponent.
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));

  const bool negative = sci.front() == '-';
  if (negative) sci.remove_prefix(1);
  const size_t ePos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, ePos)) {
    if (c != '.') digits.push_back(c);
  }
  int exp = 0;
  std::string_view expText = sci.substr(ePos + 1);
  if (!expText.empty() && expText.front() == '+') expText.remove_prefix(1);
  std::from_chars(expText.data(), expText.data() + expText.size(), exp);

  if (negative) out.push_back('-');
  const F mag = std::fabs(v);
  if (mag < plainLow || mag >= plainHigh) {
    out.push_back(digits[0]);
    if (digits.size() > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    out.push_back(exp < 0 ? '-' : '+');
    out += std::to_string(std::abs(exp));
    return;
  }
  const int n = static_cast<int>(digits.size());
  if (exp >= n - 1) {
    out += digits;
    out.append(static_cast<size_t>(exp - (n - 1)), '0');
  } else if (exp >= 0) {
    out.append(digits, 0, static_cast<size_t>(exp + 1));
    out.push_back('.');
    out.append(digits, static_cast<size_t>(exp + 1));
  } else {
    out += "0.";
    out.append(static_cast<size_t>(-exp - 1), '0');
    out += digits;
  }
}

}  // namespace

void AppendFloat64(std::string& out, double v) {
  AppendFloat<double>(out, v, 1e-6, 1e21);
}

void AppendFloat32(std::string& out, float v) {
  AppendFloat<float>(out, v, 1e-6f, 1e21f);
}

}  // namespace hostagent::json
