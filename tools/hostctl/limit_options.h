// The serve's limit options (--max-conns and the rest): each sets one field of HubLimits, and
// the usage text lists them with their defaults.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/error.h"
#include "tools/hostctl/hub/limits.h"

namespace hostagent::hostctl {

// Whether `name` (without its dashes) is one of the limit options.
bool IsLimitOption(std::string_view name);

// Every limit option's name, without its dashes.
std::vector<std::string> LimitOptionNames();

// Sets the limit that option `name` names from its `value`; the error says what is wrong with
// the value, naming the option.
Error SetLimit(std::string_view name, std::string_view value, HubLimits& limits);

// The limits taken together: the total input may not be below one connection's.
Error CheckLimits(const HubLimits& limits);

// The usage text's lines for the limit options, each ending in a newline, with the defaults.
std::string LimitUsage();

}  // namespace hostagent::hostctl
