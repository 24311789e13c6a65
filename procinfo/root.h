// Roots of the process file system and of the configuration directory, read from the
// environment at each call.
#pragma once

#include <string>
#include <string_view>

namespace hostagent::procinfo {

// HOST_PROC, or "/proc" when unset or empty.
std::string ProcRoot();
// HOST_ETC, or "/etc" when unset or empty.
std::string EtcRoot();
// root joined with the elements as path elements: a trailing "/" on root makes no difference.
std::string JoinPath(std::string_view root, std::string_view a, std::string_view b = {},
                     std::string_view c = {});

}  // namespace hostagent::procinfo
