/*
 * Checks ReadPrivateKeyFile against real files in a temporary directory, comparing both the
 * returned contents and the exact error text. One test varies only the permission bits of a small
 * file; the other offers paths that are missing, of the wrong type or too large.
 */
#include "pkg/tls/key_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "tests/support/temp_dir.h"

namespace hostagent::tls {
namespace {

// The mode is applied last, by chmod, because the umask could strip bits from a mode given to
// open. A failed ASSERT here returns from this helper only, not from the calling test.
void WriteFile(const std::string& path, const std::string& data, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  ::close(fd);
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

// Any access for the group or for others refuses the key, whatever the owner's bits; the
// owner's own bits alone never do.
TEST(ReadPrivateKeyFile, RefusesKeysOthersCanReach) {
  support::TempDir dir;
  const std::string path = dir.path() + "/client.key";
  struct Case {
    mode_t mode;
    bool ok;
  } cases[] = {{0600, true},  {0400, true},  {0700, true},  {0640, false}, {0604, false},
               {0620, false}, {0602, false}, {0610, false}, {0644, false}, {0660, false}};
  for (const Case& c : cases) {
    WriteFile(path, "KEY", c.mode);
    Result<std::string> got = ReadPrivateKeyFile(path);
    char mode[8];
    // Four octal digits match the error text: 0640 prints as "0640", five bytes with the
    // terminator.
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(c.mode));
    EXPECT_EQ(got.ok(), c.ok) << mode;
    if (c.ok) {
      EXPECT_EQ(got.value, "KEY");
    } else {
      EXPECT_EQ(got.value, "");
      EXPECT_EQ(got.err.message(), "client key " + path +
                                       " is accessible by group or others (mode " + mode +
                                       "); it must be 0600 or stricter");
    }
  }
}

TEST(ReadPrivateKeyFile, RefusesWhatIsNoKeyFile) {
  support::TempDir dir;
  const std::string big = dir.path() + "/big.key";
  // One byte over the limit, the smallest size that must be refused.
  WriteFile(big, std::string(kMaxKeyFile + 1, 'k'), 0600);
  const std::string fifo = dir.path() + "/fifo.key";
  // Nothing ever opens the FIFO for writing, so a plain blocking open for reading would hang the
  // test instead of returning the expected error.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string path;
    std::string err;
  } cases[] = {
      {dir.path() + "/missing.key",
       "client key " + dir.path() + "/missing.key: no such file or directory"},
      {dir.path(), "client key " + dir.path() + " is not a regular file"},
      {fifo, "client key " + fifo + " is not a regular file"},
      {big, "client key " + big + " is larger than 65536 bytes"},
  };
  for (const Case& c : cases) {
    Result<std::string> got = ReadPrivateKeyFile(c.path);
    EXPECT_EQ(got.err.message(), c.err);
    EXPECT_EQ(got.value, "");
  }
}

}  // namespace
}  // namespace hostagent::tls
