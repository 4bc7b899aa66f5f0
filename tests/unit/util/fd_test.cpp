#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include "util/fd.h"

namespace {

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// Each way an owner can end or hand on its descriptor closes it exactly once, or not at all.
TEST(Fd, ClosesWhatItOwnsOnceAndNothingItGaveAway) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  const int read_end = p[0], write_end = p[1];
  {
    util::Fd a(read_end);
    util::Fd b(write_end);
    util::Fd moved(std::move(a));
    EXPECT_FALSE(a);
    EXPECT_EQ(moved.get(), read_end);
    moved = std::move(b);  // the read end it held is closed, the write end taken over
    EXPECT_FALSE(is_open(read_end));
    EXPECT_TRUE(is_open(write_end));
    const int given = moved.release();
    EXPECT_EQ(given, write_end);
    EXPECT_FALSE(moved);
  }
  EXPECT_TRUE(is_open(write_end));  // released: the owner's end did not close it
  {
    util::Fd again(write_end);
    again = std::move(again);  // moving onto itself keeps it
    EXPECT_TRUE(is_open(write_end));
  }
  EXPECT_FALSE(is_open(write_end));
}

}  // namespace
