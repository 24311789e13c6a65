/*
 * Checks the bounded file readers against real files in a temporary directory. Each test writes
 * its content through the fixture, reads it back under a byte cap and compares both the data and
 * the error. A file larger than the cap is an error for the whole-file and line readers but not
 * for the prefix reader. Line results are collected through a callback, whose return value decides
 * whether reading goes on.
 */
#include "procinfo/bounded_read.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace hostagent::procinfo {
namespace {

class BoundedReadTest : public ::testing::Test {
 protected:
  std::string Write(const std::string& name, const std::string& content) {
    std::string path = dir_.path() + "/" + name;
    // The temporary stream closes at the end of this statement, so the bytes are flushed before a
    // test opens the path. Writing the same name again replaces the content.
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  static std::vector<std::string> Lines(const std::string& path, size_t max, size_t chunk,
                                        Error* err) {
    std::vector<std::string> out;
    *err = ForEachLine(
        path, max,
        [&](std::string_view l) {
          // Copies the line, so the result does not depend on how long the view stays valid.
          out.emplace_back(l);
          return true;
        },
        chunk);
    return out;
  }

  support::TempDir dir_{"ha_bounded"};
};

TEST_F(BoundedReadTest, WholeFileWithinAndBeyondTheCap) {
  std::string p = Write("f", "0123456789");
  auto exact = ReadFileBounded(p, 10);
  EXPECT_TRUE(exact.ok());
  EXPECT_EQ(exact.value, "0123456789");

  // Going over the cap sets the error but still keeps the bytes up to it, here "0123".
  auto over = ReadFileBounded(p, 4);
  EXPECT_FALSE(over.ok());
  EXPECT_EQ(over.err.message(), "read " + p + ": larger than 4 bytes");
  EXPECT_EQ(over.value, "0123");

  auto prefix = ReadFilePrefix(p, 4);
  EXPECT_TRUE(prefix.ok());
  EXPECT_EQ(prefix.value, "0123");

  auto empty = ReadFileBounded(Write("e", ""), 4);
  EXPECT_TRUE(empty.ok());
  EXPECT_EQ(empty.value, "");
}

// Reads start small and grow towards a full chunk; a file must come back whole, and the cap
// must hold exactly, whichever read the end or the cap falls into.
TEST_F(BoundedReadTest, WholeFileAcrossGrowingReads) {
  for (size_t size : {size_t{4095}, size_t{4096}, size_t{4097}, size_t{12288}, size_t{12289},
                      3 * kReadChunk + 7}) {
    SCOPED_TRACE(size);
    std::string content;
    // The period of 23 does not divide 4096 (remainder 2), so a lost or repeated 4096-byte block
    // would shift the letters and fail the comparison.
    for (size_t i = 0; i < size; ++i) content += static_cast<char>('a' + i % 23);
    std::string p = Write("g", content);
    auto whole = ReadFileBounded(p, size);
    EXPECT_TRUE(whole.ok());
    EXPECT_EQ(whole.value, content);
    auto over = ReadFileBounded(p, size - 1);
    EXPECT_FALSE(over.ok());
    EXPECT_EQ(over.value, content.substr(0, size - 1));
    auto prefix = ReadFilePrefix(p, size - 1);
    EXPECT_TRUE(prefix.ok());
    EXPECT_EQ(prefix.value, content.substr(0, size - 1));
  }
}

TEST_F(BoundedReadTest, MissingFileIsNotExist) {
  auto r = ReadFileBounded(dir_.path() + "/nope", 100);
  EXPECT_TRUE(r.err.Is(ErrorKind::kNotExist));
  EXPECT_EQ(r.err.message(), "open " + dir_.path() + "/nope: no such file or directory");
  EXPECT_TRUE(ForEachLine(dir_.path() + "/nope", 100, [](std::string_view) {
                return true;
              }).Is(ErrorKind::kNotExist));
}

TEST_F(BoundedReadTest, LinesEqualWholeFileSplitForEveryChunkSize) {
  std::string content;
  // Lengths run from 0 to 36 and repeat, so empty lines also occur between full ones.
  for (int i = 0; i < 200; ++i)
    content += std::string(static_cast<size_t>(i % 37), 'a' + i % 26) + "\n";
  content += "\n\nlast without newline";
  std::string p = Write("t", content);

  std::vector<std::string> want;
  size_t start = 0;
  for (size_t nl; (nl = content.find('\n', start)) != std::string::npos; start = nl + 1) {
    want.push_back(content.substr(start, nl - start));
  }
  // The tail has no newline but still counts as a line.
  want.push_back(content.substr(start));

  // The content is under 4 KB, so chunks range from one byte per read to the whole file at once.
  for (size_t chunk : {1, 2, 3, 7, 64, 1000, 1 << 16}) {
    Error err;
    EXPECT_EQ(Lines(p, kTableMax, chunk, &err), want) << "chunk " << chunk;
    EXPECT_TRUE(err.ok());
  }
}

TEST_F(BoundedReadTest, LineReaderStopsAtCapAndOnRequest) {
  std::string p = Write("t", "aa\nbb\ncc\n");
  Error err;
  // 7 bytes: "aa\nbb\nc" — the partial third line is not passed.
  EXPECT_EQ(Lines(p, 7, 2, &err), (std::vector<std::string>{"aa", "bb"}));
  EXPECT_EQ(err.message(), "read " + p + ": larger than 7 bytes");
  // The cap equals the file's 9 bytes, which is allowed, and the final newline adds no empty
  // fourth line.
  EXPECT_EQ(Lines(p, 9, 2, &err), (std::vector<std::string>{"aa", "bb", "cc"}));
  EXPECT_TRUE(err.ok());

  int calls = 0;
  // The second call returns false, which ends reading early without an error.
  EXPECT_TRUE(ForEachLine(p, 100, [&](std::string_view) { return ++calls < 2; }).ok());
  EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace hostagent::procinfo
