// The one JSON writer: compact output, the agent's escaping and number rules.
// Every text that can reach the wire is written through this class.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/errors/error.h"

namespace hostagent::json {

class Writer {
 public:
  Writer() = default;

  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  // Writes a member key (escaped like any text) and the colon; the next call writes its value.
  void Key(std::string_view key);

  void String(std::string_view s);
  void Int(int64_t v);
  void Uint(uint64_t v);
  // Shortest text that reads back at 64-bit precision. NaN/Inf set the error.
  void Double(double v);
  // Shortest text that reads back at 32-bit precision. NaN/Inf set the error.
  void Float(float v);
  void Bool(bool v);
  void Null();
  // An already encoded JSON value, copied as it stands.
  void Raw(std::string_view json);

  // The first error met ("json: unsupported value: NaN", "+Inf", "-Inf"), kind kUnsupportedValue.
  const Error& err() const { return err_; }
  // Makes room for `extra` more bytes of text at once, so that a large text known to come grows
  // its buffer once instead of doubling it (and holding the old and the new copy) many times.
  void Reserve(size_t extra) { out_.reserve(out_.size() + extra); }
  // Goes on writing in `room` (empty, its capacity made ahead of time, for instance by a thread
  // that had the time to touch its pages) when it has more space than the text now has.
  void ReserveIn(std::string&& room) {
    if (room.capacity() <= out_.capacity()) return;
    room.assign(out_);
    out_.swap(room);
  }
  // Sets the error for a value that cannot be written, unless an earlier one is set.
  void Fail(Error e) {
    if (!err_) err_ = std::move(e);
  }
  // The text written so far; meaningless once err() is set.
  const std::string& str() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void BeforeValue();

  std::string out_;
  // One entry per open container: true once it holds at least one element.
  std::vector<bool> hasElement_;
  bool afterKey_ = false;
  Error err_;
};

// Appends `s` to `out` as a quoted JSON string with the agent's escaping rules.
void AppendQuoted(std::string& out, std::string_view s);

// The same quoting for text from a peer that goes into a log line, never onto the wire: it also
// escapes DEL, the C1 controls (U+0080-U+009F) and the bidirectional formatting characters
// (U+061C, U+200E, U+200F, U+202A-U+202E, U+2066-U+2069), which a terminal would act on or use
// to reorder what the operator reads.
void AppendLogQuoted(std::string& out, std::string_view s);

}  // namespace hostagent::json
