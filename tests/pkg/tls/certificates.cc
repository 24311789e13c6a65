#include "tests/pkg/tls/certificates.h"

#include <sys/stat.h>

#include <cstdlib>

namespace hostagent::tls {

Certificates::Certificates() {
  const std::string d = dir_.path();
  auto run = [&](const std::string& cmd) {
    return std::system(("cd " + d + " && " + cmd + " >/dev/null 2>&1").c_str()) == 0;
  };
  const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes";
  ok_ = run("openssl req -x509 " + ec + " -keyout ca.key -out ca.pem -days 2 -subj /CN=ca") &&
        run("openssl req -x509 " + ec + " -keyout server.key -out server.pem -days 2 " +
            "-CA ca.pem -CAkey ca.key -subj /CN=server " +
            "-addext subjectAltName=DNS:localhost -addext basicConstraints=CA:FALSE") &&
        run("openssl req -x509 " + ec + " -keyout client.key -out client.pem -days 2 " +
            "-CA ca.pem -CAkey ca.key -subj /CN=client -addext basicConstraints=CA:FALSE") &&
        run("openssl req -x509 " + ec + " -keyout stranger.key -out stranger.pem -days 2 " +
            "-subj /CN=stranger -addext basicConstraints=CA:FALSE");
  for (const char* key : {"ca.key", "server.key", "client.key", "stranger.key"}) {
    ::chmod(path(key).c_str(), 0600);
  }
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
  return {Path("server.pem"), Path("server.key"), clientCA.empty() ? "" : Path(clientCA)};
}

std::unique_ptr<ServerContext> MustCreate(const ServerSettings& s) {
  auto ctx = ServerContext::Create(s);
  EXPECT_TRUE(ctx.ok()) << ctx.err.message();
  return std::move(ctx.value);
}

}  // namespace hostagent::tls
