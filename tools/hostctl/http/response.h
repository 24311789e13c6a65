// The bytes of the web console's answers: a status line with the headers every answer carries
// (a Content-Security-Policy that allows only this origin's own script and style, no sniffing,
// no referrer, no caching), a body's length or chunked framing, and JSON error bodies.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace hostagent::hostctl::http {

inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
    "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
inline constexpr std::string_view kJSON = "application/json";
inline constexpr std::string_view kNDJSON = "application/x-ndjson";
inline constexpr std::string_view kEventStream = "text/event-stream";
// The end of a chunked body.
inline constexpr std::string_view kLastChunk = "0\r\n\r\n";

// "OK", "Not Found", ... for the statuses this server sends.
std::string_view StatusText(int status);

using HeaderList = std::initializer_list<std::pair<std::string_view, std::string_view>>;

// A response head. `length` set: Content-Length; unset: Transfer-Encoding: chunked. Without
// `keepAlive` it says Connection: close.
std::string ResponseHead(int status, std::string_view contentType, std::optional<size_t> length,
                         bool keepAlive, HeaderList extra = {});

// The head of a body streamed as it is made: chunked, or for a client that cannot take chunks
// (HTTP/1.0) without framing, ended by closing the connection.
std::string StreamHead(int status, std::string_view contentType, bool chunked, bool keepAlive,
                       HeaderList extra = {});

// {"error":"<message>"}, escaped by the JSON writer.
std::string ErrorBody(std::string_view message);

// One chunk of a chunked body; empty data gives nothing (an empty chunk would end the body).
std::string Chunk(std::string_view data);
// The same, framed in `data` itself: no second copy of a large piece when it has the room.
std::string Chunk(std::string&& data);
// A literal is a view: without this the two above would both fit it.
inline std::string Chunk(const char* data) {
  return Chunk(std::string_view(data));
}

// A piece of a body that StreamHead began: a chunk when `chunked`, else the bytes as they are.
std::string StreamPiece(bool chunked, std::string data);
// The end of such a body: its last chunk, or nothing (closing the connection ends it).
std::string_view StreamEnd(bool chunked);

}  // namespace hostagent::hostctl::http
