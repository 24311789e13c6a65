/*
 * Turns the arguments into either a server address to go on with or an exit status and a text to
 * print. ParseFlags reads options from the left until the first non-option or "--", and leaves the
 * rest unread. Help ends parsing with status 0 and an error with status 2, both carrying the usage
 * text.
 */
#include "cli/client/main/flags.h"

#include <string_view>

namespace hostagent::agent {
namespace {

// Quotes a text with backslash escapes for quote, backslash and control bytes.
std::string Quote(std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  // Read as unsigned, so bytes from 0x80 up don't turn negative and pass for control bytes; they
  // are copied unchanged.
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\x";
          // High half first, then the low half: byte 0x1b becomes \x1b.
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

ParsedFlags Fail(const std::string& program, const std::string& line) {
  ParsedFlags r;
  r.exitStatus = 2;
  r.output = line + "\n" + Usage(program);
  return r;
}

}  // namespace

std::string Usage(const std::string& program) {
  return "Usage of " + program + ":\n  -server string\n    \taddress of the server (default " +
         Quote(kDefaultServer) + ")\n";
}

ParsedFlags ParseFlags(const std::string& program, const std::vector<std::string>& args) {
  ParsedFlags result;
  size_t i = 0;
  while (i < args.size()) {
    const std::string& s = args[i];
    if (s.size() < 2 || s[0] != '-') break;  // first non-option ends parsing
    size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) break;  // "--" ends the options
    }
    std::string name = s.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return Fail(program, "bad flag syntax: " + s);
    }
    i++;
    bool hasValue = false;
    std::string value;
    // Splits at the first equals sign, so "-server=a=b" gives the value "a=b". "-server=" counts
    // as having a value, the empty one.
    if (size_t eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      hasValue = true;
      name.resize(eq);
    }
    if (name != "server") {
      if (name == "h" || name == "help") {
        ParsedFlags help;
        help.exitStatus = 0;
        help.output = Usage(program);
        return help;
      }
      return Fail(program, "flag provided but not defined: -" + name);
    }
    // The next argument is taken whatever it looks like: in "-server -h" the server becomes "-h".
    if (!hasValue && i < args.size()) {
      value = args[i++];
      hasValue = true;
    }
    if (!hasValue) return Fail(program, "flag needs an argument: -" + name);
    // A repeated option overwrites the earlier value, so the last one wins.
    result.server = value;
  }
  return result;
}

}  // namespace hostagent::agent
