// The certificates the TLS server tests run with, made for each run, and the fixture that makes
// them once for a suite.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "pkg/tls/server.h"
#include "tests/support/temp_dir.h"

namespace hostagent::tls {

// ca.pem (an authority), server.pem/.key (localhost, signed by it), client.pem/.key (signed by
// it), stranger.pem/.key (self-signed, nobody's authority), all keys mode 0600; made by the
// openssl command.
class Certificates {
 public:
  Certificates();
  bool ok() const { return ok_; }
  // Makes <name>.pem and <name>.key (mode 0600): a new P-256 key and a certificate for it whose
  // subject is the common name `cn`, taken as UTF-8 whatever bytes it holds, signed by ca.pem.
  // Made with the library, which spells names that the command's -subj cannot. False on failure.
  bool Issue(const std::string& name, const std::string& cn) const;
  std::string path(const std::string& name) const { return dir_.path() + "/" + name; }

 private:
  support::TempDir dir_{"ha_tls_server"};
  bool ok_ = false;
};

// Cases that share one set of Certificates, made when the suite starts; a case is skipped when
// they could not be made.
class CertificatesTest : public testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override;

  static std::string Path(const std::string& name) { return certs_->path(name); }
  // The server's certificate and key; with `clientCA`, the file of that name as the client CA.
  static ServerSettings Server(const std::string& clientCA = "");

  static Certificates* certs_;
};

// A context for `s`, or null with a failed expectation.
std::unique_ptr<ServerContext> MustCreate(const ServerSettings& s);

}  // namespace hostagent::tls
