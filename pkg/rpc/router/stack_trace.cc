/*
 * Takes the return addresses of the calling thread, has them turned into symbol lines and puts
 * readable C++ names in place of the mangled ones.
 */
#include "pkg/rpc/router/stack_trace.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <cstdio>
#include <cstdlib>

namespace hostagent::rpc {
namespace {

// "binary(_ZN3foo3barEv+0x2b) [0x...]" becomes "binary(foo::bar()+0x2b) [0x...]".
std::string Demangled(const char* frame) {
  std::string s(frame);
  size_t open = s.find('(');
  size_t plus = s.find('+', open == std::string::npos ? 0 : open);
  // A frame without a symbol name, such as "binary(+0x2b) [0x...]", has the plus right after the
  // parenthesis and is returned as it came.
  if (open == std::string::npos || plus == std::string::npos || plus == open + 1) return s;
  std::string mangled = s.substr(open + 1, plus - open - 1);
  int status = 0;
  char* name = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
  if (status == 0 && name != nullptr) s.replace(open + 1, plus - open - 1, name);
  std::free(name);
  return s;
}

}  // namespace

std::string CurrentStackTrace() {
  constexpr int kMaxFrames = 64;
  void* frames[kMaxFrames];
  int n = ::backtrace(frames, kMaxFrames);
  if (n <= 0) return "(no stack trace available)";
  std::string out;
  // The lines share one malloc block with the array, so one free releases them all. On null the
  // raw addresses are printed instead.
  char** symbols = ::backtrace_symbols(frames, n);
  for (int i = 0; i < n; ++i) {
    if (i > 0) out += '\n';
    if (symbols != nullptr) {
      out += Demangled(symbols[i]);
    } else {
      char addr[32];
      std::snprintf(addr, sizeof addr, "%p", frames[i]);
      out += addr;
    }
  }
  std::free(symbols);
  return out;
}

}  // namespace hostagent::rpc
