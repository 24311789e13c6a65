/*
 * Builds a throwaway certificate authority and leaf certificates in a temporary directory, in two
 * ways. The constructor shells out to the openssl command once; Issue later signs more leaves in
 * process, reading back the ca.pem and ca.key that the constructor left there, so it returns false
 * when those are absent. The suite fixture shares one set through a static pointer, set in
 * SetUpTestSuite and cleared in TearDownTestSuite, and its path helpers work only between those
 * two calls.
 */
#include "tests/pkg/tls/certificates.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace hostagent::tls {

Certificates::Certificates() {
  const std::string d = dir_.path();
  // Each command gets its own shell, so the cd has to be repeated; output is dropped and only exit
  // status 0 counts as success.
  auto run = [&](const std::string& cmd) {
    return std::system(("cd " + d + " && " + cmd + " >/dev/null 2>&1").c_str()) == 0;
  };
  const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes";
  // The CA comes first because the server and client requests name its files with -CA and -CAkey.
  // The && chain stops at the first failure and leaves ok_ false.
  ok_ = run("openssl req -x509 " + ec + " -keyout ca.key -out ca.pem -days 2 -subj /CN=ca") &&
        run("openssl req -x509 " + ec + " -keyout server.key -out server.pem -days 2 " +
            "-CA ca.pem -CAkey ca.key -subj /CN=server " +
            "-addext subjectAltName=DNS:localhost -addext basicConstraints=CA:FALSE") &&
        run("openssl req -x509 " + ec + " -keyout client.key -out client.pem -days 2 " +
            "-CA ca.pem -CAkey ca.key -subj /CN=client -addext basicConstraints=CA:FALSE") &&
        run("openssl req -x509 " + ec + " -keyout stranger.key -out stranger.pem -days 2 " +
            "-subj /CN=stranger -addext basicConstraints=CA:FALSE");
  // Also reached after a failed command: chmod on a missing file returns an error, which is
  // ignored.
  for (const char* key : {"ca.key", "server.key", "client.key", "stranger.key"}) {
    ::chmod(path(key).c_str(), 0600);
  }
}

namespace {

template <class T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION, X509_EXTENSION_free>>;

struct FileClose {
  void operator()(FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<FILE, FileClose>;

// `path` opened for writing, created with `mode` (or truncated).
FilePtr Create(const std::string& path, mode_t mode) {
  // The mode counts only when open creates the file, less the umask bits; an existing file keeps
  // its permissions.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return nullptr;
  FILE* f = ::fdopen(fd, "w");
  // A failed fdopen leaves the descriptor with the caller; after success, fclose closes it.
  if (f == nullptr) ::close(fd);
  return FilePtr(f);
}

}  // namespace

bool Certificates::Issue(const std::string& name, const std::string& cn) const {
  FilePtr caFile(std::fopen(path("ca.pem").c_str(), "r"));
  FilePtr caKeyFile(std::fopen(path("ca.key").c_str(), "r"));
  if (!caFile || !caKeyFile) return false;
  X509Ptr ca(PEM_read_X509(caFile.get(), nullptr, nullptr, nullptr));
  KeyPtr caKey(PEM_read_PrivateKey(caKeyFile.get(), nullptr, nullptr, nullptr));
  KeyPtr key(EVP_EC_gen("P-256"));
  X509Ptr cert(X509_new());
  if (!ca || !caKey || !key || !cert) return false;
  // Shared by all calls and incremented before use, so the first certificate gets 1001.
  static long serial = 1000;
  X509V3_CTX v3;
  X509V3_set_ctx(&v3, ca.get(), cert.get(), nullptr, nullptr, 0);
  ExtPtr leaf(X509V3_EXT_conf_nid(nullptr, &v3, NID_basic_constraints, "CA:FALSE"));
  // Signing comes last because the signature covers the fields set before it. Validity runs from
  // 3600 seconds ago to 172800 seconds ahead.
  bool ok = leaf && X509_set_version(cert.get(), X509_VERSION_3) == 1 &&
            ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), ++serial) == 1 &&
            X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) != nullptr &&
            X509_gmtime_adj(X509_getm_notAfter(cert.get()), 2 * 86400) != nullptr &&
            X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_UTF8,
                                       reinterpret_cast<const unsigned char*>(cn.data()),
                                       static_cast<int>(cn.size()), -1, 0) == 1 &&
            X509_set_issuer_name(cert.get(), X509_get_subject_name(ca.get())) == 1 &&
            X509_set_pubkey(cert.get(), key.get()) == 1 &&
            X509_add_ext(cert.get(), leaf.get(), -1) == 1 &&
            X509_sign(cert.get(), caKey.get(), EVP_sha256()) > 0;
  if (!ok) {
    // OpenSSL's error queue is per thread, so leftovers could be mistaken for a later call's
    // error.
    ERR_clear_error();
    return false;
  }
  FilePtr pem = Create(path(name + ".pem"), 0644);
  FilePtr pkey = Create(path(name + ".key"), 0600);
  return pem && pkey && PEM_write_X509(pem.get(), cert.get()) == 1 &&
         PEM_write_PrivateKey(pkey.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
}

Certificates* CertificatesTest::certs_ = nullptr;

void CertificatesTest::SetUpTestSuite() {
  certs_ = new Certificates();
}

void CertificatesTest::TearDownTestSuite() {
  delete certs_;
  certs_ = nullptr;
}

void CertificatesTest::SetUp() {
  if (!certs_->ok()) GTEST_SKIP() << "the openssl command could not make certificates";
}

ServerSettings CertificatesTest::Server(const std::string& clientCA) {
  // An empty name must stay empty, since Path("") would yield the directory itself.
  return {Path("server.pem"), Path("server.key"), clientCA.empty() ? "" : Path(clientCA)};
}

std::unique_ptr<ServerContext> MustCreate(const ServerSettings& s) {
  auto ctx = ServerContext::Create(s);
  EXPECT_TRUE(ctx.ok()) << ctx.err.message();
  return std::move(ctx.value);
}

}  // namespace hostagent::tls
