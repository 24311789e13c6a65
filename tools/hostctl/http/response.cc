/*
 * Builds answers as byte strings and sends nothing itself. ResponseHead and StreamHead both choose
 * a framing and leave the writing to Head, so the fixed headers are the same in each answer. The
 * body has to match the head: after a chunked one come pieces from Chunk or StreamPiece and then
 * the last chunk, with the same `chunked` value given to StreamHead, StreamPiece and StreamEnd.
 */
#include "tools/hostctl/http/response.h"

#include <cstdio>

#include "pkg/json/writer.h"

namespace hostagent::hostctl::http {

std::string_view StatusText(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 413:
      return "Content Too Large";
    case 421:
      return "Misdirected Request";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      return "Unknown";
  }
}

namespace {

enum class Framing { kLength, kChunked, kUntilClose };

std::string Head(int status, std::string_view contentType, Framing framing, size_t length,
                 bool keepAlive, HeaderList extra) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(StatusText(status)) +
                    "\r\nContent-Type: ";
  out += contentType;
  if (framing == Framing::kLength) {
    out += "\r\nContent-Length: " + std::to_string(length);
  } else if (framing == Framing::kChunked) {
    out += "\r\nTransfer-Encoding: chunked";
  } else {
    // With neither a length nor chunks, only the close tells the client where the body ends, so
    // the caller's keepAlive is overridden.
    keepAlive = false;
  }
  out += "\r\nContent-Security-Policy: ";
  out += kContentSecurityPolicy;
  out +=
      "\r\nX-Content-Type-Options: nosniff\r\nReferrer-Policy: no-referrer\r\n"
      "Cache-Control: no-store\r\nX-Frame-Options: DENY";
  for (const auto& [name, value] : extra) {
    out += "\r\n";
    out += name;
    out += ": ";
    out += value;
  }
  out += keepAlive ? "\r\nConnection: keep-alive\r\n\r\n" : "\r\nConnection: close\r\n\r\n";
  return out;
}

}  // namespace

std::string ResponseHead(int status, std::string_view contentType, std::optional<size_t> length,
                         bool keepAlive, HeaderList extra) {
  // A length of 0 is still a set length and gives "Content-Length: 0"; only nullopt selects
  // chunks.
  return Head(status, contentType, length ? Framing::kLength : Framing::kChunked,
              length.value_or(0), keepAlive, extra);
}

std::string StreamHead(int status, std::string_view contentType, bool chunked, bool keepAlive,
                       HeaderList extra) {
  return Head(status, contentType, chunked ? Framing::kChunked : Framing::kUntilClose, 0, keepAlive,
              extra);
}

std::string ErrorBody(std::string_view message) {
  json::Writer w;
  w.BeginObject();
  w.Key("error");
  w.String(message);
  w.EndObject();
  return w.Take() + "\n";
}

// The size line is in hex and counts the data alone, not the line breaks around it: 26 bytes
// become "1a\r\n", the data, "\r\n".
std::string Chunk(std::string_view data) {
  if (data.empty()) return {};
  // Room enough for a 64-bit size: 16 hex digits, the line break and the NUL make 19.
  char size[24];
  const int n = std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  std::string out;
  out.reserve(static_cast<size_t>(n) + data.size() + 2);
  out.append(size, static_cast<size_t>(n));
  out.append(data);
  out += "\r\n";
  return out;
}

std::string Chunk(std::string&& data) {
  if (data.empty()) return {};
  char size[24];
  const int n = std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  // The size was printed before this insert, which makes `data` longer than the chunk it
  // describes.
  data.insert(0, size, static_cast<size_t>(n));
  data += "\r\n";
  // A named rvalue reference is an lvalue, so the move is spelled out to hand over the buffer
  // instead of copying it.
  return std::move(data);
}

std::string StreamPiece(bool chunked, std::string data) {
  // The move selects the overload that frames in place; a plain `data` would go to the string_view
  // one and be copied.
  if (chunked) return Chunk(std::move(data));
  return data;
}

std::string_view StreamEnd(bool chunked) {
  return chunked ? kLastChunk : std::string_view();
}

}  // namespace hostagent::hostctl::http
