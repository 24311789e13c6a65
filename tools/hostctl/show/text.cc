#include "tools/hostctl/show/text.h"

#include <algorithm>

#include <ctime>

#include "pkg/text/utf8.h"

namespace hostagent::hostctl {

std::string Sanitize(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const size_t len = text::ValidSequenceLength(s, i);
    if (len == 0) {
      out += '?';
      i++;
      continue;
    }
    const char32_t cp = text::DecodeValidSequence(s, i, len);
    if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F) || text::IsBidiControl(cp)) {
      out += '?';
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  return out;
}

size_t DisplayWidth(std::string_view s) {
  size_t n = 0;
  for (char c : s) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) n++;
  }
  return n;
}

std::string TruncateToWidth(std::string_view s, size_t width) {
  size_t columns = 0;
  for (size_t i = 0; i < s.size(); i++) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (columns == width) return std::string(s.substr(0, i));
      columns++;
    }
  }
  return std::string(s);
}

std::vector<std::string> FoldToWidth(std::string_view s, size_t width, size_t indent,
                                     size_t restIndent) {
  if (width == 0) return {std::string(indent, ' ') + std::string(s)};
  std::vector<std::string> lines;
  size_t pad = std::min(indent, width / 2);
  for (;;) {
    const size_t room = width - pad;  // at least 1
    std::string piece = TruncateToWidth(s, room);
    size_t take = piece.size();
    size_t skip = 0;
    if (take < s.size()) {
      // Break after the last blank that fits, when there is text before it.
      size_t blank = piece.find_last_of(' ');
      if (s[take] == ' ') {
        skip = 1;
      } else if (blank != std::string::npos && blank > 0) {
        take = blank;
        skip = 1;
      }
    }
    lines.push_back(std::string(pad, ' ') + std::string(s.substr(0, take)));
    s.remove_prefix(take + skip);
    if (s.empty()) return lines;
    pad = std::min(restIndent, width / 2);
  }
}

std::string FormatLocalSeconds(int64_t seconds) {
  // Before 1970 or after the year 9999 the time is not plausible, or does not fit the layout.
  if (seconds < 0 || seconds > 253402300799LL) return "-";
  time_t t = static_cast<time_t>(seconds);
  struct tm tm {};
  if (localtime_r(&t, &tm) == nullptr) return "-";
  char buf[32];
  size_t n = strftime(buf, sizeof(buf), "%Y-%m-%d %H:%M:%S", &tm);
  if (n == 0) return "-";
  return std::string(buf, n);
}

std::string FormatLocalMillis(int64_t millis) {
  if (millis <= 0) return "-";
  return FormatLocalSeconds(millis / 1000);
}

}  // namespace hostagent::hostctl
