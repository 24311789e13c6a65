// The certificate chain and private key an end of the link presents.
#pragma once

#include <openssl/ssl.h>

#include <string>
#include <string_view>

#include "pkg/errors/error.h"

namespace hostagent::tls {

// Loads the PEM certificate chain at `certFile` and the PEM private key at `keyFile` (read
// through ReadPrivateKeyFile, so a key others may reach is refused) into `ctx`, and checks that
// they belong together. `role` ("client", "server") names them in errors: "tls: server
// certificate /c.pem: no certificate found", "tls: server key /k.pem does not match the server
// certificate".
Error UseCredentials(SSL_CTX* ctx, const std::string& certFile, const std::string& keyFile,
                     std::string_view role);

}  // namespace hostagent::tls
