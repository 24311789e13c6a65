#include "pkg/rpc/conn.h"

#include <exception>
#include <string>
#include <thread>
#include <utility>
#include <variant>

#include "pkg/json/writer.h"
#include "pkg/logger/logger.h"

namespace hostagent::rpc {
namespace {

std::string FormatID(const RequestID& id) {
  if (id.kind == RequestID::Kind::kString) {
    std::string out;
    json::AppendLogQuoted(out, id.str);
    return out;
  }
  return id.isUnsigned ? std::to_string(id.unum) : std::to_string(id.num);
}

}  // namespace

const Error& ErrConnClosed() {
  // Never destroyed: read tasks may still be running while the process exits.
  static const Error* const err = new Error("connection is closed", ErrorKind::kConnClosed);
  return *err;
}

RPCConn::RPCConn(Context ctx, std::unique_ptr<MessageStream> stream,
                 std::shared_ptr<RequestHandler> handler)
    : ctx_(std::move(ctx)), stream_(std::move(stream)), handler_(std::move(handler)) {}

RPCConn::~RPCConn() = default;

std::shared_ptr<RPCConn> RPCConn::NewRPCConn(Context ctx, std::unique_ptr<MessageStream> stream,
                                             std::shared_ptr<RequestHandler> handler) {
  std::shared_ptr<RPCConn> conn(new RPCConn(std::move(ctx), std::move(stream), std::move(handler)));
  try {
    // The read task holds the connection, so the object outlives the task.
    std::thread([conn] { conn->ReadLoop(); }).detach();
  } catch (const std::exception& e) {
    Error cause(std::string("rpc: cannot start the read task: ") + e.what());
    conn->CloseWithCause(&cause);
  }
  return conn;
}

void RPCConn::ReadLoop() {
  std::shared_ptr<RPCConn> self = shared_from_this();
  for (;;) {
    Result<Message> msg = stream_->ReadMessage();
    if (!msg.ok()) {
      CloseWithCause(&msg.err);
      return;
    }
    if (auto* req = std::get_if<RPCRequest>(&msg.value)) {
      if (!handler_) continue;
      try {
        handler_->Handle(ctx_, self, *req);
      } catch (...) {
        // A handler that lets a failure escape leaves the connection in an unknown state; end
        // it rather than the process.
        std::string line = "rpc: request handler failed for method ";
        json::AppendLogQuoted(line, req->method);
        logger::Print(line);
        Close();
        return;
      }
      continue;
    }
    const auto& resp = std::get<RPCResponse>(msg.value);
    logger::Print("rpc: ignored response with id " + FormatID(resp.id) +
                  ": no request is waiting for it");
  }
}

Error RPCConn::CloseWithCause(const Error* cause) {
  std::lock_guard<std::mutex> lock(stateMu_);
  if (closed_) return ErrConnClosed();
  if (cause != nullptr && *cause && !cause->Is(ErrorKind::kEndOfStream) &&
      !cause->Is(ErrorKind::kUnexpectedEnd)) {
    logger::Print("rpc: protocol error: " + cause->message());
  }
  disconnected_.Raise();
  closed_ = true;
  return stream_->Close();
}

Error RPCConn::Close() {
  return CloseWithCause(nullptr);
}

// The whole body, result or params inside, is encoded once and before any lock is taken, so an
// unencodable value is reported with nothing sent and a large answer never holds up a heartbeat
// while it is written out to text.
// Lock order: send lock, state lock (released before writing), then the stream's write lock.
// Closing takes only the state lock and shuts the socket down, so a stuck write fails promptly.
Error RPCConn::Send(const OutgoingMessage& msg) {
  Result<std::string> body = EncodeMessage(msg);
  if (!body.ok()) return body.err;
  std::lock_guard<std::mutex> sendLock(sendMu_);
  {
    std::lock_guard<std::mutex> lock(stateMu_);
    if (closed_) return ErrConnClosed();
  }
  Error err = stream_->WriteBody(body.value);
  if (err) {
    std::lock_guard<std::mutex> lock(stateMu_);
    if (closed_) return ErrConnClosed();
  }
  return err;
}

Error RPCConn::SendResult(const Context&, const RequestID& id, const json::Encodable& result) {
  OutgoingMessage msg;
  msg.kind = OutgoingMessage::Kind::kResponse;
  msg.id = id;
  msg.result = result;
  return Send(msg);
}

Error RPCConn::SendError(const Context&, const RequestID& id, const RPCError& error) {
  OutgoingMessage msg;
  msg.kind = OutgoingMessage::Kind::kResponse;
  msg.id = id;
  msg.error = error;
  return Send(msg);
}

Error RPCConn::SendNotification(const Context&, std::string_view method,
                                const json::Encodable& params) {
  OutgoingMessage msg;
  msg.kind = OutgoingMessage::Kind::kNotification;
  msg.method = std::string(method);
  if (!params.empty()) msg.params = params;
  return Send(msg);
}

}  // namespace hostagent::rpc
