// The agent's methods, one row each, and what a caller must know of each before it asks: every
// list of method names elsewhere (which a hub passes on from a fleet, whose reply may be large,
// what the console's commands and the web console's host view send) is drawn from, or checked
// against, this table.
#pragma once

#include <algorithm>
#include <string_view>

namespace hostagent::protocol {

struct MethodDef {
  std::string_view name;
  // The reply may be as large as a busy host's whole process or socket list: a reader raises its
  // bounds for this reply alone.
  bool largeReply;
};

inline constexpr MethodDef kMethods[] = {
    {"ping", false},       {"system.os_info", false},  {"process.scan", true},
    {"socket.list", true}, {"system.identity", false},
};

// The row of `method`; null for a method the agent does not have.
constexpr const MethodDef* FindMethod(std::string_view method) {
  const auto* it = std::find_if(std::begin(kMethods), std::end(kMethods),
                                [method](const MethodDef& m) { return m.name == method; });
  return it == std::end(kMethods) ? nullptr : it;
}

// Whether the agent has `method`. Compares names alone, without a pointer: the build checks its
// lists with it at compile time, where a sanitizer's build does not take a pointer comparison as
// a constant.
constexpr bool IsMethod(std::string_view method) {
  return std::any_of(std::begin(kMethods), std::end(kMethods),
                     [method](const MethodDef& m) { return m.name == method; });
}

// Whether the reply to `method` may be large (see MethodDef::largeReply); false for a method the
// agent does not have.
constexpr bool HasLargeReply(std::string_view method) {
  const MethodDef* m = FindMethod(method);
  return m != nullptr && m->largeReply;
}

}  // namespace hostagent::protocol
