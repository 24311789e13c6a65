// The web console's gate: the token file's owner and mode, the token read from it, the bearer
// compare, and which listeners need a token or client certificates.
#include "tools/hostctl/http/auth.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "tests/support/temp_dir.h"

namespace hostagent::hostctl::http {
namespace {

// The mode and owner go in as plain numbers, so these cases need neither a real file nor a second
// user. S_IFREG adds the file type bits that a mode from stat would carry.
TEST(TokenFile, OwnerAloneMayReadIt) {
  // Each refused mode of uid 1000 grants something to group or others: 0640 has only the group's
  // read bit and 0604 only the others'. The owner's own bits may vary, so 0400 and 0700 both pass.
  // The last row has a private mode and fails on its owner alone, even though that owner is root.
  struct Case {
    mode_t mode;
    uid_t owner;
    const char* error;  // nullptr: taken
  } cases[] = {
      {0600, 1000, nullptr},       {0400, 1000, nullptr},
      {0700, 1000, nullptr},       {0644, 1000, "accessible by group or others (mode 0644)"},
      {0640, 1000, "(mode 0640)"}, {0604, 1000, "(mode 0604)"},
      {0660, 1000, "(mode 0660)"}, {0600, 0, "belongs to uid 0, not to this user (uid 1000)"},
  };
  for (const Case& c : cases) {
    // The trace prints the mode in decimal, so a failure at 0644 shows as 420.
    SCOPED_TRACE(c.mode);
    Error e = CheckTokenFileMode("/etc/t", S_IFREG | c.mode, c.owner, 1000);
    if (c.error == nullptr) {
      EXPECT_TRUE(e.ok()) << e.message();
    } else {
      EXPECT_NE(e.message().find(c.error), std::string::npos) << e.message();
    }
  }
}

class TokenFileRead : public ::testing::Test {
 protected:
  // The unnamed stream is destroyed at the end of its statement, which flushes and closes the file
  // before its mode changes. chmod sets the mode exactly, whereas a mode given at creation would
  // be cut by the umask.
  std::string Write(const std::string& name, const std::string& text, mode_t mode) {
    const std::string path = dir_.path() + "/" + name;
    std::ofstream(path) << text;
    chmod(path.c_str(), mode);
    return path;
  }
  // gtest builds a new fixture for each test, so file names from one test never meet those of
  // another.
  support::TempDir dir_{"ha_token"};
};

TEST_F(TokenFileRead, TakesTheFirstLineOfAPrivateFile) {
  // Spaces and the carriage return around the first line are dropped. The 20 characters left are
  // over the minimum of 16.
  auto t = ReadTokenFile(Write("t", "  0123456789abcdef-XYZ \r\nsecond line\n", 0600));
  ASSERT_TRUE(t.ok()) << t.err.message();
  EXPECT_EQ(t.value, "0123456789abcdef-XYZ");
}

TEST_F(TokenFileRead, RefusesLooseShortOrStrangeFiles) {
  // Each file breaks one rule and keeps the others, so the message shows which check refused it:
  // "loose" holds a good 20-character token, and "blank" is long enough at 21 characters but has a
  // space inside. Write runs while the table is built, so all the files exist before the loop
  // starts.
  struct Case {
    std::string path;
    const char* error;
  } cases[] = {
      {Write("loose", "0123456789abcdef0123\n", 0644), "mode 0644"},
      {Write("short", "0123456789\n", 0600), "shorter than 16"},
      {Write("empty", "", 0600), "shorter than 16"},
      {Write("blank", "0123456789 abcdef0123\n", 0600), "printable ASCII"},
      {Write("big", std::string(5000, 'a'), 0600), "over 4096 bytes"},
      {dir_.path(), "not a regular file"},
      {dir_.path() + "/missing", "no such file"},
  };
  const std::string link = dir_.path() + "/link";
  ASSERT_EQ(symlink((dir_.path() + "/short").c_str(), link.c_str()), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto t = ReadTokenFile(c.path);
    ASSERT_FALSE(t.ok());
    EXPECT_NE(t.err.message().find(c.error), std::string::npos) << t.err.message();
  }
  // A link is not followed: the file it names might be anyone's.
  EXPECT_FALSE(ReadTokenFile(link).ok());
}

TEST(Bearer, MatchesOnlyTheWholeToken) {
  const std::string token = "0123456789abcdef";
  // The scheme matches in any letter case, the token only byte for byte: one character less, one
  // more or a capital F at the end all fail. With two spaces after the scheme, the second counts
  // as part of the token.
  struct Case {
    std::string header;
    bool match;
  } cases[] = {
      {"Bearer 0123456789abcdef", true},
      {"bearer 0123456789abcdef", true},
      {"BEARER 0123456789abcdef", true},
      {"Bearer 0123456789abcde", false},
      {"Bearer 0123456789abcdef0", false},
      {"Bearer 0123456789abcdeF", false},
      {"Bearer  0123456789abcdef", false},
      {"Basic 0123456789abcdef", false},
      {"0123456789abcdef", false},
      {"Bearer ", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    EXPECT_EQ(BearerMatches(c.header, token), c.match);
  }
  // The rest of this header is empty and would equal an empty token, so a plain compare is not
  // enough here.
  EXPECT_FALSE(BearerMatches("Bearer ", ""));  // no token configured matches nothing
}

// sockaddr_storage is large and aligned enough for both families, so one table column can hold V4
// and V6 results. The port stays zero.
sockaddr_storage V4(const char* ip) {
  sockaddr_storage ss{};
  auto* in = reinterpret_cast<sockaddr_in*>(&ss);
  in->sin_family = AF_INET;
  inet_pton(AF_INET, ip, &in->sin_addr);
  return ss;
}

sockaddr_storage V6(const char* ip) {
  sockaddr_storage ss{};
  auto* in = reinterpret_cast<sockaddr_in6*>(&ss);
  in->sin6_family = AF_INET6;
  inet_pton(AF_INET6, ip, &in->sin6_addr);
  return ss;
}

TEST(Exposure, LoopbackAloneIsOpen) {
  struct Case {
    sockaddr_storage addr;
    socklen_t len;
    bool loopback;
  } cases[] = {
      {V4("127.0.0.1"), sizeof(sockaddr_in), true},
      {V4("127.8.9.10"), sizeof(sockaddr_in), true},
      {V4("0.0.0.0"), sizeof(sockaddr_in), false},
      {V4("10.0.0.1"), sizeof(sockaddr_in), false},
      {V4("128.0.0.1"), sizeof(sockaddr_in), false},
      {V6("::1"), sizeof(sockaddr_in6), true},
      {V6("::ffff:127.0.0.1"), sizeof(sockaddr_in6), true},
      {V6("::ffff:10.0.0.1"), sizeof(sockaddr_in6), false},
      {V6("::"), sizeof(sockaddr_in6), false},
      {V6("fe80::1"), sizeof(sockaddr_in6), false},
      {V4("127.0.0.1"), 4, false},  // too short to be an address
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsLoopback(reinterpret_cast<const sockaddr*>(&c.addr), c.len), c.loopback);
  }
  // Any one of the three flags is enough by itself. With none set the listener is refused, and the
  // message repeats the address it was given.
  EXPECT_TRUE(CheckExposure(true, false, false, "localhost:8080").ok());
  EXPECT_TRUE(CheckExposure(false, true, false, "0.0.0.0:8080").ok());
  EXPECT_TRUE(CheckExposure(false, false, true, "0.0.0.0:8080").ok());
  Error open = CheckExposure(false, false, false, "0.0.0.0:8080");
  ASSERT_FALSE(open.ok());
  EXPECT_NE(open.message().find("--http 0.0.0.0:8080 is not a loopback address"),
            std::string::npos);
}

}  // namespace
}  // namespace hostagent::hostctl::http
