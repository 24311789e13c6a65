#include "pkg/tls/credentials.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include "pkg/tls/handshake.h"
#include "pkg/tls/key_file.h"
#include "pkg/tls/library.h"

namespace hostagent::tls {
namespace {

// The pass-phrase callback: never asks anyone (OpenSSL's own default would prompt on the
// terminal) and refuses at once, noting that a pass phrase was wanted.
int RefusePassphrase(char* /*buf*/, int /*size*/, int /*rwflag*/, void* asked) {
  if (asked != nullptr) *static_cast<bool*>(asked) = true;
  return -1;
}

}  // namespace

Error UseCredentials(SSL_CTX* ctx, const std::string& certFile, const std::string& keyFile,
                     std::string_view role) {
  const std::string cert = std::string(role) + " certificate";
  const std::string key = std::string(role) + " key";
  // Nothing read through this context may prompt either.
  SSL_CTX_set_default_passwd_cb(ctx, RefusePassphrase);
  SSL_CTX_set_default_passwd_cb_userdata(ctx, nullptr);
  if (SSL_CTX_use_certificate_chain_file(ctx, certFile.c_str()) != 1) {
    return Fail(cert + " " + certFile + ": " + TakeLibraryError("no certificate found"));
  }
  Result<std::string> pem = ReadPrivateKeyFile(keyFile, key);
  if (!pem.ok()) return Fail(pem.err.message());
  BIO* bio = BIO_new_mem_buf(pem.value.data(), static_cast<int>(pem.value.size()));
  bool asked = false;
  EVP_PKEY* pkey = bio ? PEM_read_bio_PrivateKey(bio, nullptr, RefusePassphrase, &asked) : nullptr;
  BIO_free(bio);
  OPENSSL_cleanse(pem.value.data(), pem.value.size());
  if (asked) {
    // Whatever the library queued, the reason is the encryption.
    EVP_PKEY_free(pkey);
    ERR_clear_error();
    return Fail("key " + keyFile + " is encrypted; an unencrypted key is required");
  }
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
