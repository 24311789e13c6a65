// The "process.scan" params decoder. A failure starts with "json: cannot unmarshal " and leaves an
// empty request; a success encodes again to JSON that decodes to the same rule. The params as the
// agent decodes them, from the tree of the whole message, give what their text gives.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "fuzz/fuzz_check.h"
#include "pkg/json/value.h"
#include "pkg/json/writer.h"
#include "pkg/protocol/records.h"
#include "pkg/rpc/codec.h"

namespace protocol = hostagent::protocol;

namespace {

bool Empty(const protocol::ScanRequest& r) {
  return !r.Rule.PIDs && !r.Rule.Processes;
}

// Equal up to the two empty states of a list, which encode alike (the member is omitted).
bool SameRule(const protocol::ScanRule& a, const protocol::ScanRule& b) {
  auto pids = [](const protocol::ScanRule& r) { return r.PIDs ? *r.PIDs : std::vector<int32_t>{}; };
  auto rules = [](const protocol::ScanRule& r) {
    return r.Processes ? *r.Processes : std::vector<protocol::ProcessRule>{};
  };
  if (pids(a) != pids(b)) return false;
  auto ra = rules(a), rb = rules(b);
  if (ra.size() != rb.size()) return false;
  for (size_t i = 0; i < ra.size(); ++i) {
    if (ra[i].ProcessName != rb[i].ProcessName || ra[i].ArgKeyword != rb[i].ArgKeyword) {
      return false;
    }
  }
  return true;
}

bool Identical(const protocol::ScanRule& a, const protocol::ScanRule& b) {
  if (a.PIDs != b.PIDs || a.Processes.has_value() != b.Processes.has_value()) return false;
  return !a.Processes || SameRule(a, b);
}

// Decodes `text` as the agent does, inside a request whose params it is, and checks that the
// outcome is `fromText`'s.
void CheckParsedOnce(std::string_view text,
                     const hostagent::Result<protocol::ScanRequest>& fromText) {
  std::string body = R"({"jsonrpc":"2.0","id":1,"method":"process.scan","params":)";
  body.append(text);
  body += '}';
  hostagent::Result<hostagent::rpc::Message> m = hostagent::rpc::DecodeMessage(std::move(body));
  FUZZ_CHECK(m.ok(), "a request around valid params does not decode: %s", m.err.message().c_str());
  const auto* req = std::get_if<hostagent::rpc::RPCRequest>(&m.value);
  FUZZ_CHECK(req != nullptr && req->params.has_value());
  auto view = hostagent::rpc::ParamsOf(*req);
  FUZZ_CHECK(view.ok(), "no parsed params: %s", view.err.message().c_str());
  hostagent::Result<protocol::ScanRequest> fromTree =
      protocol::DecodeScanRequest(*view.value.value, view.value.source);
  FUZZ_CHECK(fromTree.err.message() == fromText.err.message(), "tree: %s, text: %s",
             fromTree.err.message().c_str(), fromText.err.message().c_str());
  FUZZ_CHECK(Identical(fromTree.value.Rule, fromText.value.Rule), "tree and text disagree on %s",
             fuzz::Show(std::string(text)).c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  hostagent::Result<protocol::ScanRequest> r = protocol::DecodeScanRequest(text);
  if (hostagent::json::Document::Parse(std::string(text)).ok()) CheckParsedOnce(text, r);
  if (!r.ok()) {
    // Params always arrive as valid JSON; there the only failure is a kind mismatch.
    if (hostagent::json::Document::Parse(std::string(text)).ok()) {
      FUZZ_CHECK(r.err.message().rfind("json: cannot unmarshal ", 0) == 0,
                 "unexpected error text: %s", r.err.message().c_str());
    }
    FUZZ_CHECK(Empty(r.value), "a failed decode left a partial request");
    return 0;
  }
  hostagent::json::Writer w;
  protocol::WriteJSON(w, r.value);
  FUZZ_CHECK(!w.err());
  FUZZ_CHECK(fuzz::ValidUtf8(w.str()), "encoded request is not UTF-8: %s",
             fuzz::Show(w.str()).c_str());
  hostagent::Result<protocol::ScanRequest> again = protocol::DecodeScanRequest(w.str());
  FUZZ_CHECK(again.ok(), "encoded request does not decode: %s: %s", again.err.message().c_str(),
             fuzz::Show(w.str()).c_str());
  FUZZ_CHECK(SameRule(r.value.Rule, again.value.Rule), "rule changed through %s",
             fuzz::Show(w.str()).c_str());
  return 0;
}
