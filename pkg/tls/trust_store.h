// Where the system's trusted certificate authorities live. A static program cannot ask the
// host's own TLS library, so it probes the bundle files that the common distributions keep.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace hostagent::tls {

// In probing order: Debian and Ubuntu; RHEL, Fedora and Amazon Linux (two names for one
// bundle); SUSE; Alpine.
inline constexpr std::array<std::string_view, 5> kSystemBundles = {
    "/etc/ssl/certs/ca-certificates.crt",
    "/etc/pki/tls/certs/ca-bundle.crt",
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
    "/etc/ssl/ca-bundle.pem",
    "/etc/ssl/cert.pem",
};

// The first of kSystemBundles, each looked for under `root` (empty for the real root), that is
// a readable regular file; empty text when there is none.
std::string FindSystemBundle(std::string_view root = {});

}  // namespace hostagent::tls
