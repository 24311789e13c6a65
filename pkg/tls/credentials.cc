#include "pkg/tls/credentials.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include "pkg/tls/handshake.h"
#include "pkg/tls/key_file.h"
#include "pkg/tls/library.h"

namespace hostagent::tls {

Error UseCredentials(SSL_CTX* ctx, const std::string& certFile, const std::string& keyFile,
                     std::string_view role) {
  const std::string cert = std::string(role) + " certificate";
  const std::string key = std::string(role) + " key";
  if (SSL_CTX_use_certificate_chain_file(ctx, certFile.c_str()) != 1) {
    return Fail(cert + " " + certFile + ": " + TakeLibraryError("no certificate found"));
  }
  Result<std::string> pem = ReadPrivateKeyFile(keyFile, key);
  if (!pem.ok()) return Fail(pem.err.message());
  BIO* bio = BIO_new_mem_buf(pem.value.data(), static_cast<int>(pem.value.size()));
  EVP_PKEY* pkey = bio ? PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(bio);
  OPENSSL_cleanse(pem.value.data(), pem.value.size());
  if (pkey == nullptr) return Fail(key + " " + keyFile + ": " + TakeLibraryError("no key found"));
  int ok = SSL_CTX_use_PrivateKey(ctx, pkey);
  EVP_PKEY_free(pkey);
  if (ok != 1) return Fail(key + " " + keyFile + ": " + TakeLibraryError("cannot use the key"));
  if (SSL_CTX_check_private_key(ctx) != 1) {
    ERR_clear_error();
    return Fail(key + " " + keyFile + " does not match the " + cert);
  }
  return Error();
}

}  // namespace hostagent::tls
