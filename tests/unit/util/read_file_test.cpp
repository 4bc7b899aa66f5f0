#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>

#include "support/files.h"
#include "util/read_file.h"

namespace {

namespace fs = std::filesystem;
using util::ReadFailure;

// Each thing that can stand in a file's place fails at once with its kind and its text; a
// FIFO without a writer would block an ordinary open for ever.
TEST(ReadFile, WhatCannotBeReadFailsWithItsKind) {
  testsupport::TempDir dir("read-file");
  const auto path = dir.path / "f";
  struct Case {
    testsupport::Unreadable kind;
    ReadFailure failure;
    std::string text;
  };
  const Case cases[] = {
      {testsupport::Unreadable::folder, ReadFailure::not_regular, path.string() + " is not a regular file"},
      {testsupport::Unreadable::fifo, ReadFailure::not_regular, path.string() + " is not a regular file"},
      {testsupport::Unreadable::io_error, ReadFailure::unreadable,
       "read " + path.string() + ": Input/output error (os error 5)"},
      {testsupport::Unreadable::too_large, ReadFailure::too_large, path.string() + " is larger than 16 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    testsupport::make_unreadable(path, c.kind, 17);
    const auto r = util::read_file(path, 16);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, c.failure);
    EXPECT_EQ(r.error().text, c.text);
    EXPECT_TRUE(r.error().head.empty());
  }
  fs::remove_all(path);
  const auto missing = util::read_file(path, 16);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ReadFailure::missing);
}

TEST(ReadFile, ReadsUpToTheLimitAndKeepsTheHeadWhenAsked) {
  testsupport::TempDir dir("read-file");
  const auto path = dir.path / "f";
  std::ofstream(path, std::ios::binary) << "0123456789abcdef";
  EXPECT_EQ(util::read_file(path, 16), "0123456789abcdef") << "exactly the limit is fine";
  std::ofstream(path, std::ios::binary | std::ios::app) << "!";
  const auto over = util::read_file(path, 16, {.keep_head = true});
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind, ReadFailure::too_large);
  EXPECT_EQ(over.error().head, "0123456789abcdef");
  // A /proc file says its size is 0: the reader goes by what read() gives, not by stat.
  const auto status = util::read_file("/proc/self/status", 1 << 20);
  ASSERT_TRUE(status) << status.error().text;
  EXPECT_NE(status->find("Name:"), std::string::npos);
}

}  // namespace
