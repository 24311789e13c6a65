// Reading os-release files: where the file is under a configuration root, and the value of one
// of its keys unquoted as a shell reads an assignment.
#pragma once

#include <string>
#include <string_view>

namespace hostagent::handler {

// The value that the last assignment of `key` in an os-release text gives, or "" when no line
// assigns it or that assignment is malformed (a quote left open). Lines are KEY=VALUE; blank
// lines and lines whose first non-blank byte is '#' are skipped, and white space before the key
// and around the value is dropped. In the value, "..." and '...' quote, and the quotes are
// removed; inside double quotes a backslash before ", \, $ or ` stands for that byte and any
// other backslash is kept; inside single quotes nothing is special; outside quotes a backslash
// stands for the byte after it. Quoted pieces and plain text next to each other join up.
std::string OsReleaseValue(std::string_view text, std::string_view key);

// The fallback os-release of a host whose configuration root is etcRoot: usr/lib/os-release in
// the folder that holds etcRoot, so /usr/lib/os-release for /etc and /host/usr/lib/os-release
// for /host/etc.
std::string FallbackOsReleasePath(std::string_view etcRoot);

}  // namespace hostagent::handler
