// What the text socket tables would show for a socket that was read over sock_diag: the state
// word, the Unix-domain type and path exactly as the tables' parser (net_table.h) takes them
// from the kernel's lines, so that either source gives the same entries.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace hostagent::procinfo {

// The word of a TCP state number; empty where TcpStateWord gives nothing for the code the
// table writes ("%02X" of the number).
std::string_view TcpStateName(uint8_t state);

// The Type of a Unix-domain socket as the table shows it: the kernel writes the type as four
// hexadecimal digits, which the parser reads as a decimal number. False when the line would
// not parse (a digit above 9), so that the socket is left out as its line would be.
bool UnixTableType(uint8_t type, uint32_t& out);

// The path of a Unix-domain socket as the table shows it, from the bytes of its address after
// the family (hasName false: no address). The kernel writes an abstract name with '@' for its
// leading NUL, leaves out the terminating NUL of a file name, and writes any other NUL as '@';
// the line ends at the first newline of the name, and the parser takes the text after the
// inode only when it is one field. So a name with white space before its first newline, or
// starting with one, shows as empty.
std::string UnixTablePath(bool hasName, std::string_view name);

}  // namespace hostagent::procinfo
