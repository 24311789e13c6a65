#include "pkg/tls/trust_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "tests/support/temp_dir.h"

namespace hostagent::tls {
namespace {

// Makes `path` below `root`, with its folders; a bundle is a file, a trap a folder.
void Make(const std::string& root, std::string_view path, bool asFolder) {
  std::string full = root;
  size_t start = 1;
  for (;;) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) break;
    ::mkdir((root + std::string(path.substr(0, slash))).c_str(), 0755);
    start = slash + 1;
  }
  full += path;
  if (asFolder) {
    ASSERT_EQ(::mkdir(full.c_str(), 0755), 0);
  } else {
    int fd = ::open(full.c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
}

// Each distribution's bundle is found alone, the first in probing order wins when several
// exist, and a folder in a bundle's place is passed over.
TEST(FindSystemBundle, ProbesEachDistributionsBundleInOrder) {
  for (size_t i = 0; i < kSystemBundles.size(); ++i) {
    support::TempDir root;
    Make(root.path(), kSystemBundles[i], false);
    EXPECT_EQ(FindSystemBundle(root.path()), root.path() + std::string(kSystemBundles[i]));
  }
  support::TempDir root;
  EXPECT_EQ(FindSystemBundle(root.path()), "");
  Make(root.path(), kSystemBundles[0], true);
  Make(root.path(), kSystemBundles[4], false);
  Make(root.path(), kSystemBundles[2], false);
  EXPECT_EQ(FindSystemBundle(root.path()), root.path() + std::string(kSystemBundles[2]));
}

}  // namespace
}  // namespace hostagent::tls
