/*
 * Builds a duration's text from its last character to its first, in a local buffer filled from the
 * end. The helpers share that buffer and `pos`, the index of the first character written so far,
 * so a unit letter has to be put before its number. PutFraction hands back the whole part, which
 * PutInt then writes in front of it.
 */
#include "pkg/timeutil/duration.h"

#include <cstdint>

namespace hostagent::timeutil {
namespace {

// Writes the `prec` low decimal digits of v as a fraction (".5", trailing zeros dropped)
// in front of *pos, and returns v without them.
uint64_t PutFraction(char* buf, int* pos, uint64_t v, int prec) {
  // Turns true at the lowest nonzero digit, so zeros further left stay: 1050 with prec 3 writes
  // ".05" and returns 1.
  bool print = false;
  for (int i = 0; i < prec; i++) {
    int digit = static_cast<int>(v % 10);
    print = print || digit != 0;
    if (print) buf[--*pos] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--*pos] = '.';
  return v;
}

void PutInt(char* buf, int* pos, uint64_t v) {
  if (v == 0) {
    buf[--*pos] = '0';
    return;
  }
  while (v > 0) {
    buf[--*pos] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
}

}  // namespace

std::string FormatDuration(Duration d) {
  char buf[40];
  int pos = sizeof buf;
  int64_t ns = d.count();
  bool neg = ns < 0;
  // Negating as unsigned also covers the lowest int64_t, whose magnitude int64_t cannot hold.
  uint64_t u = neg ? (~static_cast<uint64_t>(ns) + 1) : static_cast<uint64_t>(ns);
  constexpr uint64_t kSecond = 1000000000ULL;
  if (u < kSecond) {
    buf[--pos] = 's';
    if (u == 0) {
      buf[--pos] = '0';
      return std::string(buf + pos, sizeof buf - pos);
    }
    int prec;
    if (u < 1000ULL) {
      prec = 0;
      buf[--pos] = 'n';
    } else if (u < 1000000ULL) {
      prec = 3;
      buf[--pos] = '\xb5';  // micro sign, UTF-8 C2 B5
      buf[--pos] = '\xc2';
    } else {
      prec = 6;
      buf[--pos] = 'm';
    }
    u = PutFraction(buf, &pos, u, prec);
    PutInt(buf, &pos, u);
  } else {
    buf[--pos] = 's';
    u = PutFraction(buf, &pos, u, 9);
    PutInt(buf, &pos, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--pos] = 'm';
      PutInt(buf, &pos, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--pos] = 'h';
        PutInt(buf, &pos, u);
      }
    }
  }
  if (neg) buf[--pos] = '-';
  return std::string(buf + pos, sizeof buf - pos);
}

}  // namespace hostagent::timeutil
