// Heap held by the reader for one message body of N values: the figure behind the cap on the
// values of a body. Counts every allocation through the global operator new (the bytes the
// allocator really hands out, malloc_usable_size) and reports the peak above the body text.
//
//   json_memory [N...]      default: 262144 1048576 4194304
#include <malloc.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "pkg/json/value.h"
#include "pkg/protocol/records.h"
#include "pkg/rpc/codec.h"

namespace {

std::atomic<size_t> live{0};
std::atomic<size_t> peak{0};

void Count(void* p) {
  size_t now = live.fetch_add(malloc_usable_size(p)) + malloc_usable_size(p);
  size_t old = peak.load();
  while (now > old && !peak.compare_exchange_weak(old, now)) {
  }
}

// Peak heap above what was live when `work` started.
size_t PeakOf(const std::function<void()>& work) {
  const size_t base = live.load();
  peak.store(base);
  work();
  return peak.load() - base;
}

std::string Pids(size_t n) {
  std::string out;
  for (size_t i = 0; i < n; i++) {
    if (i) out += ',';
    out += std::to_string(1 + i % 4194304);
  }
  return out;
}

struct Case {
  const char* name;
  std::function<std::string(size_t)> body;  // a body of about n values
  std::function<bool(std::string)> read;
};

}  // namespace

void* operator new(size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  Count(p);
  return p;
}
void* operator new[](size_t n) {
  return operator new(n);
}
void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  live.fetch_sub(malloc_usable_size(p));
  std::free(p);
}
void operator delete[](void* p) noexcept {
  operator delete(p);
}
void operator delete(void* p, size_t) noexcept {
  operator delete(p);
}
void operator delete[](void* p, size_t) noexcept {
  operator delete(p);
}

int main(int argc, char** argv) {
  using namespace hostagent;
  std::vector<size_t> sizes;
  for (int i = 1; i < argc; i++) sizes.push_back(std::strtoull(argv[i], nullptr, 10));
  if (sizes.empty()) sizes = {262144, 1048576, 4194304};

  const Case cases[] = {
      {"tree of [0,0,...]",
       [](size_t n) {
         std::string s = "[";
         for (size_t i = 0; i < n; i++) s += i ? ",0" : "0";
         return s + "]";
       },
       [](std::string s) { return json::Document::Parse(std::move(s)).ok(); }},
      {"message: scan request with n pids",
       [](size_t n) {
         return R"({"jsonrpc":"2.0","id":1,"method":"process.scan","params":{"rule":{"pids":[)" +
                Pids(n) + "]}}}";
       },
       [](std::string s) { return rpc::DecodeMessage(std::move(s), json::kUnlimitedValues).ok(); }},
      {"scan params decoded to the rule",
       [](size_t n) { return R"({"rule":{"pids":[)" + Pids(n) + "]}}"; },
       [](std::string s) { return protocol::DecodeScanRequest(s).ok(); }},
      {"tree of [{\"process_name\":\"a\"},...]",
       [](size_t n) {
         std::string s = "[";
         for (size_t i = 0; i < n / 2; i++)
           s += i ? R"(,{"process_name":"a"})" : R"({"process_name":"a"})";
         return s + "]";
       },
       [](std::string s) { return json::Document::Parse(std::move(s)).ok(); }},
  };

  std::printf("%-38s %10s %12s %14s %14s\n", "case", "values", "body bytes", "peak heap",
              "bytes/value");
  for (const Case& c : cases) {
    for (size_t n : sizes) {
      std::string body = c.body(n);
      const size_t bodyBytes = body.size();
      bool ok = false;
      // The body is handed over, so its own bytes count in the peak; they are taken out below.
      size_t held = PeakOf([&] { ok = c.read(std::move(body)); });
      size_t above = held > bodyBytes ? held - bodyBytes : 0;
      std::printf("%-38s %10zu %12zu %14zu %14.1f%s\n", c.name, n, bodyBytes, held,
                  static_cast<double>(above) / static_cast<double>(n), ok ? "" : "  (refused)");
    }
  }
  return 0;
}
