// The server's operations as they come in, and the handshake they carry: INFO, TLS when asked
// for, CONNECT answered by PONG, and every subscription sent again on the new link.
#include <algorithm>
#include <utility>

#include "pkg/json/value.h"
#include "pkg/json/writer.h"
#include "pkg/text/fold.h"
#include "tools/hostctl/nats/client.h"

namespace hostagent::nats {
namespace {

// Most values an INFO object may hold; a cluster's list of servers is a few dozen.
constexpr size_t kMaxInfoValues = 4096;

bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  return text::EqualFoldASCII(s.substr(0, prefix.size()), prefix);
}

}  // namespace

bool Client::HandleOp(Op& op, Clock::time_point now) {
  switch (op.kind) {
    case OpKind::kInfo: {
      if (Error err = HandleInfo(op.text)) {
        Lost(err.message(), now);
        return false;
      }
      if (phase_ != Phase::kAwaitInfo) return true;
      if (useTls_) {
        Result<std::unique_ptr<tls::AsyncClientConn>> t = tls::AsyncClientConn::Start(
            fd_, opts_.servers[serverIndex_ % opts_.servers.size()].host, opts_.tls);
        if (!t.ok()) {
          Lost(t.err.message(), now);
          return false;
        }
        tls_ = std::move(t.value);
        phase_ = Phase::kTlsHandshake;
        DriveTls(now);
        return phase_ != Phase::kNone;
      }
      SendConnect(now);
      return true;
    }
    case OpKind::kPing:
      Queue("PONG\r\n", now);
      return true;
    case OpKind::kPong:
      if (phase_ == Phase::kAwaitPong) {
        Connected(now);
      } else {
        pingsOut_ = 0;
      }
      return true;
    case OpKind::kOk:
      return true;
    case OpKind::kErr:
      if (phase_ == Phase::kConnected && StartsWithNoCase(op.text, "permissions violation")) {
        if (onServerError_) onServerError_(op.text);
        return true;
      }
      Lost("server: " + op.text, now);
      return false;
    case OpKind::kMsg: {
      if (phase_ != Phase::kConnected) {
        Lost("protocol: a message before the handshake ended", now);
        return false;
      }
      Message m;
      m.subject = std::move(op.subject);
      m.reply = std::move(op.reply);
      m.headers = std::move(op.headers);
      m.payload = std::move(op.payload);
      m.sid = op.sid;
      Deliver(m);
      return true;
    }
  }
  return true;
}

Error Client::HandleInfo(const std::string& text) {
  Result<std::shared_ptr<json::Document>> doc = json::Document::Parse(text, kMaxInfoValues);
  if (!doc.ok()) return Error("protocol: INFO is not JSON: " + doc.err.message());
  const json::Value& root = doc.value->root();
  if (root.type != json::Type::kObject) return Error("protocol: INFO is not an object");
  size_t maxPayload = kDefaultMaxPayload;
  if (const json::Value* v = root.Find("max_payload"); v != nullptr) {
    uint64_t n = 0;
    if (v->type != json::Type::kNumber || !v->AsUint64(doc.value->text(), &n) || n == 0) {
      return Error("protocol: INFO max_payload is not a positive integer");
    }
    maxPayload = static_cast<size_t>(std::min<uint64_t>(n, opts_.maxPayloadCap));
  }
  if (const json::Value* v = root.Find("tls_required");
      v != nullptr && v->type == json::Type::kBool && v->boolean && phase_ == Phase::kAwaitInfo) {
    useTls_ = true;
  }
  maxPayload_ = maxPayload;
  // A message's body is headers and payload together; its control line is bounded apart.
  parser_.SetMaxPayload(maxPayload);
  return Error();
}

void Client::DriveTls(Clock::time_point now) {
  tls::AsyncClientConn::Step step = tls_->Handshake();
  if (step.err) {
    Lost(step.err.message(), now);
    return;
  }
  tlsWant_ = step.want;
  if (step.want != tls::Want::kNothing) return;
  SendConnect(now);
}

void Client::SendConnect(Clock::time_point now) {
  const ServerUrl& url = opts_.servers[serverIndex_ % opts_.servers.size()];
  json::Writer w;
  w.BeginObject();
  w.Key("verbose");
  w.Bool(false);
  w.Key("pedantic");
  w.Bool(false);
  w.Key("tls_required");
  w.Bool(tls_ != nullptr);
  w.Key("name");
  w.String(opts_.name);
  w.Key("lang");
  w.String("c++");
  w.Key("version");
  w.String("1.0");
  w.Key("protocol");
  w.Int(1);
  w.Key("echo");
  w.Bool(true);
  w.Key("headers");
  w.Bool(true);
  w.Key("no_responders");
  w.Bool(false);
  if (!url.user.empty() && url.hasPassword) {
    w.Key("user");
    w.String(url.user);
    w.Key("pass");
    w.String(url.password);
  } else if (!url.user.empty()) {
    w.Key("auth_token");
    w.String(url.user);
  }
  w.EndObject();
  phase_ = Phase::kAwaitPong;
  phaseDeadline_ = now + opts_.connectTimeout;
  Queue("CONNECT " + w.str() + "\r\nPING\r\n", now);
}

void Client::Connected(Clock::time_point now) {
  phase_ = Phase::kConnected;
  backoff_ = opts_.reconnectWait;
  pingsOut_ = 0;
  nextPing_ = now + opts_.pingInterval;
  uint64_t gen = generation_;
  for (const auto& [sid, sub] : subs_) {
    SendSub(sid, *sub, now);
    if (gen != generation_) return;
  }
  SetState(State::kConnected, Error());
}

void Client::SendSub(uint64_t sid, const Sub& sub, Clock::time_point now) {
  std::string line = "SUB " + sub.subject + " ";
  if (!sub.queue.empty()) line += sub.queue + " ";
  line += std::to_string(sid) + "\r\n";
  Queue(line, now);
}

}  // namespace hostagent::nats
