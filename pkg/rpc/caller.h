// The caller's side of JSON-RPC: the messages one sends, the one writer of the error object,
// and the book of calls awaiting their responses, keyed by the ids it hands out.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pkg/errors/error.h"
#include "pkg/json/encodable.h"
#include "pkg/json/writer.h"
#include "pkg/rpc/codec.h"
#include "pkg/rpc/message.h"

namespace hostagent::rpc {

OutgoingMessage MakeRequest(RequestID id, std::string method,
                            std::optional<json::Encodable> params = std::nullopt);
OutgoingMessage MakeNotification(std::string method,
                                 std::optional<json::Encodable> params = std::nullopt);
OutgoingMessage MakeResult(RequestID id, json::Encodable result);
OutgoingMessage MakeErrorResponse(RequestID id, int64_t code, std::string message);

// {"code":N,"message":"..."} and, when set, "data" (checked JSON). Errors only for bad data.
Error WriteErrorObject(json::Writer& w, const RPCError& e);

// "Content-Length: N\r\n\r\n" followed by the message's body.
Result<std::string> FrameMessage(const OutgoingMessage& msg);

// The numeric id of a response, when it is one that this side could have handed out.
std::optional<int64_t> NumericID(const RequestID& id);

// Calls awaiting their responses. Ids count up from 1 and are never reused by one book, so a
// late response to a forgotten call finds nothing. Not locked: one owner at a time.
template <class T>
class PendingCalls {
 public:
  using Clock = std::chrono::steady_clock;
  struct Call {
    T tag;
    Clock::time_point sent;
  };

  // Books a call: the id to send it with.
  int64_t Add(T tag, Clock::time_point sent = Clock::now()) {
    const int64_t id = next_++;
    calls_.emplace(id, Call{std::move(tag), sent});
    return id;
  }
  // The call a response answers, taken out of the book; nullopt when no call awaits that id.
  std::optional<Call> Take(const RequestID& id) {
    auto n = NumericID(id);
    if (!n) return std::nullopt;
    auto it = calls_.find(*n);
    if (it == calls_.end()) return std::nullopt;
    Call c = std::move(it->second);
    calls_.erase(it);
    return c;
  }
  // Forgets a call; a late response to it is then one that nobody awaits.
  std::optional<Call> Cancel(int64_t id) { return Take(RequestID::Number(id)); }
  // Every call still awaited, in the order they were booked; the book is left empty.
  std::vector<std::pair<int64_t, Call>> TakeAll() {
    std::vector<std::pair<int64_t, Call>> out;
    out.reserve(calls_.size());
    for (auto& [id, c] : calls_) out.emplace_back(id, std::move(c));
    calls_.clear();
    return out;
  }
  size_t size() const { return calls_.size(); }
  bool empty() const { return calls_.empty(); }

 private:
  int64_t next_ = 1;
  std::map<int64_t, Call> calls_;
};

}  // namespace hostagent::rpc
