// A value that can be written as JSON, type-erased so that handlers and the RPC layer can pass
// "any encodable value" around. An empty Encodable is written as null.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "pkg/errors/error.h"
#include "pkg/json/writer.h"

namespace hostagent::json {

// Writers for plain values; records declare `void WriteJSON(Writer&, const T&)` beside their type
// so that Encodable::Of finds them by argument-dependent lookup.
inline void WriteJSON(Writer& w, std::string_view s) {
  w.String(s);
}
inline void WriteJSON(Writer& w, const std::string& s) {
  w.String(s);
}
inline void WriteJSON(Writer& w, const char* s) {
  w.String(s);
}

// An already encoded JSON text, written unchanged.
struct RawJSON {
  std::string text;
};
inline void WriteJSON(Writer& w, const RawJSON& r) {
  w.Raw(r.text);
}

class Encodable {
 public:
  Encodable() = default;  // empty: written as null

  template <class T>
  static Encodable Of(T value) {
    Encodable e;
    auto held = std::make_shared<T>(std::move(value));
    e.write_ = [held](Writer& w) { WriteJSON(w, *held); };
    return e;
  }

  // Like Of, for a value written once, as an answer is: its writer, `WriteJSON(Writer&, T&&)`
  // where there is one, may free each part of the value as soon as that part is written, so that
  // a large answer is not held twice over, as records and as text, while it is encoded. A second
  // write sets the writer's error.
  template <class T>
  static Encodable Once(T value) {
    Encodable e;
    auto held = std::make_shared<std::optional<T>>(std::move(value));
    e.write_ = [held](Writer& w) {
      if (!held->has_value()) {
        w.Fail(Error("json: a value made to be written once was written again"));
        return;
      }
      T v = std::move(**held);
      held->reset();
      WriteJSON(w, std::move(v));
    };
    return e;
  }

  bool empty() const { return !write_; }
  void WriteTo(Writer& w) const {
    if (write_) {
      write_(w);
    } else {
      w.Null();
    }
  }

 private:
  std::function<void(Writer&)> write_;
};

// The compact JSON text of `v`, or the writer's error with an empty text.
Result<std::string> Marshal(const Encodable& v);

}  // namespace hostagent::json
