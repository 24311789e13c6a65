// The command line: one option, -server, with the usual single- or double-dash syntax.
#pragma once

#include <string>
#include <vector>

namespace hostagent::agent {

inline constexpr const char* kDefaultServer = "localhost:7071";

struct ParsedFlags {
  // -1: go on with `server`; otherwise exit with this status after writing `output` to stderr.
  int exitStatus = -1;
  std::string output;
  std::string server = kDefaultServer;
};

// Parses the arguments that follow the program name. `program` is argv[0], used in the usage.
ParsedFlags ParseFlags(const std::string& program, const std::vector<std::string>& args);

// The usage text, three lines.
std::string Usage(const std::string& program);

}  // namespace hostagent::agent
