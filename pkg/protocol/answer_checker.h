// How the decoders of the agent's answers read them: parse the text, then check each member's
// type and range, keeping the first mismatch with the path where it was found.
#pragma once

#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/errors/error.h"
#include "pkg/json/value.h"

namespace hostagent::protocol {

// Walks one parsed text, keeping the first mismatch with the path where it was found.
class AnswerChecker {
 public:
  explicit AnswerChecker(const json::Document& doc) : doc_(doc) {}

  const Error& err() const { return err_; }

  void Fail(const std::string& path, std::string_view what) {
    if (err_) return;
    err_ = Error("unexpected answer from the agent: " + (path.empty() ? "the value" : path) + " " +
                 std::string(what));
  }

  // The member `key` of an object, or null when it is missing or null.
  const json::Value* Member(const json::Value& obj, std::string_view key) {
    const json::Value* v = obj.Find(key);
    if (v == nullptr || v->type == json::Type::kNull) return nullptr;
    return v;
  }

  void String(const json::Value& obj, std::string_view key, const std::string& path,
              std::string* out) {
    const json::Value* v = Member(obj, key);
    if (v == nullptr) return;
    if (v->type != json::Type::kString) return Fail(Join(path, key), "is not a string");
    *out = v->str;
  }

  // A string member of at most maxBytes bytes.
  void BoundedString(const json::Value& obj, std::string_view key, const std::string& path,
                     size_t maxBytes, std::string* out) {
    const json::Value* v = Member(obj, key);
    if (v == nullptr) return;
    if (v->type != json::Type::kString) return Fail(Join(path, key), "is not a string");
    if (v->str.size() > maxBytes) {
      return Fail(Join(path, key), "is longer than " + std::to_string(maxBytes) + " bytes");
    }
    *out = v->str;
  }

  template <class Int>
  void Integer(const json::Value& obj, std::string_view key, const std::string& path, Int* out) {
    const json::Value* v = Member(obj, key);
    if (v == nullptr) return;
    bool fits = false;
    if constexpr (std::numeric_limits<Int>::is_signed) {
      int64_t n = 0;
      fits = v->AsInt64(doc_.text(), &n) && n >= std::numeric_limits<Int>::min() &&
             n <= std::numeric_limits<Int>::max();
      if (fits) *out = static_cast<Int>(n);
    } else {
      uint64_t n = 0;
      fits = v->AsUint64(doc_.text(), &n) && n <= std::numeric_limits<Int>::max();
      if (fits) *out = static_cast<Int>(n);
    }
    if (!fits) {
      Fail(Join(path, key), std::string("is not an integer of ") +
                                (std::numeric_limits<Int>::is_signed ? "" : "unsigned ") +
                                std::to_string(std::numeric_limits<Int>::digits +
                                               (std::numeric_limits<Int>::is_signed ? 1 : 0)) +
                                " bits");
    }
  }

  void Number(const json::Value& obj, std::string_view key, const std::string& path, double* out) {
    const json::Value* v = Member(obj, key);
    if (v == nullptr) return;
    std::string_view raw = doc_.Raw(*v);
    double d = 0;
    auto [end, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), d);
    if (v->type != json::Type::kNumber || ec != std::errc() || end != raw.data() + raw.size() ||
        !std::isfinite(d)) {
      return Fail(Join(path, key), "is not a finite number");
    }
    *out = d;
  }

  // An object member that must be an object; null when missing, null or of another type.
  const json::Value* Object(const json::Value& obj, std::string_view key, const std::string& path) {
    const json::Value* v = Member(obj, key);
    if (v == nullptr) return nullptr;
    if (v->type != json::Type::kObject) {
      Fail(Join(path, key), "is not an object");
      return nullptr;
    }
    return v;
  }

  const json::Value* Array(const json::Value& obj, std::string_view key, const std::string& path) {
    const json::Value* v = Member(obj, key);
    if (v == nullptr) return nullptr;
    if (v->type != json::Type::kArray) {
      Fail(Join(path, key), "is not a list");
      return nullptr;
    }
    return v;
  }

  static std::string Join(const std::string& path, std::string_view key) {
    return path.empty() ? std::string(key) : path + "." + std::string(key);
  }

 private:
  const json::Document& doc_;
  Error err_;
};

inline Result<std::shared_ptr<json::Document>> ParseAnswer(std::string_view text) {
  auto doc = json::Document::Parse(std::string(text));
  if (!doc.ok()) doc.err = doc.err.Wrap("the agent's answer is not valid JSON: ");
  return doc;
}

}  // namespace hostagent::protocol
