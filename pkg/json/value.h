// A strict RFC 8259 reader into a small document tree. Each value keeps the span of its raw text
// in the source, objects keep their members in source order (duplicates included), absent and
// null members are told apart, and integers are read exactly (never through a double).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/errors/error.h"

namespace hostagent::json {

// Deepest nesting of arrays and objects that the reader accepts.
inline constexpr int kMaxDepth = 10000;
// No bound on the number of values in a document (see the maxValues arguments below).
inline constexpr size_t kUnlimitedValues = static_cast<size_t>(-1);

enum class Type { kNull, kBool, kNumber, kString, kArray, kObject };

struct Value;

struct Member {
  std::string key;  // unescaped; invalid UTF-8 and lone surrogates become U+FFFD
  std::unique_ptr<Value> value;
};

struct Value {
  Type type = Type::kNull;
  size_t begin = 0;  // raw text of this value: source[begin, end)
  size_t end = 0;
  bool boolean = false;
  std::string str;              // kString: the unescaped text
  std::vector<Value> items;     // kArray
  std::vector<Member> members;  // kObject, in source order

  // kNumber: true when written as an integer (no fraction, no exponent).
  bool IsIntegerLiteral(std::string_view source) const;
  // kNumber written as an integer that fits; false otherwise (fraction, exponent, overflow).
  bool AsInt64(std::string_view source, int64_t* out) const;
  bool AsUint64(std::string_view source, uint64_t* out) const;

  // The last member whose key equals `key` exactly, or null.
  const Value* Find(std::string_view key) const;
};

// A parsed text. The values' raw spans point into text().
class Document {
 public:
  Document() = default;
  // Takes the tree apart without recursion, so the deepest accepted nesting is safe to free.
  ~Document();
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

  const Value& root() const { return root_; }
  const std::string& text() const { return text_; }
  std::string_view Raw(const Value& v) const {
    return std::string_view(text_).substr(v.begin, v.end - v.begin);
  }

  // Parses exactly one JSON value surrounded by optional white space. A text holding more than
  // `maxValues` values (each scalar, array and object counts one) is refused, so the tree's
  // memory stays bounded whatever the text's size.
  static Result<std::shared_ptr<Document>> Parse(std::string text,
                                                 size_t maxValues = kUnlimitedValues);
  // Parses the first JSON value after optional white space; whatever follows it is ignored.
  // A text that ends inside the value fails with kind kUnexpectedEnd ("unexpected end of JSON
  // input"); any other fault is a syntax error naming the offset.
  static Result<std::shared_ptr<Document>> ParsePrefix(std::string text,
                                                       size_t maxValues = kUnlimitedValues);

 private:
  std::string text_;
  Value root_;
};

}  // namespace hostagent::json
