/*
 * Checks the helpers that other tests rely on for port numbers and version strings. The port tests
 * fork a second process that reserves alongside the parent and compare both sets, then bind a
 * reserved port for real. The version test steps release numbers up and down and feeds in strings
 * that must be refused.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <vector>

#include <boost/asio.hpp>

#include "support/ports.h"
#include "support/versions.h"

namespace {

constexpr int kEach = 20;

// Two test processes reserving at the same time never get the same port, and no reserved
// port lies where the kernel picks ports for outgoing connections.
TEST(ReservePort, TwoProcessesNeverShareAPortAndNoneIsEphemeral) {
  // ports_pipe carries the child's port numbers back. hold_pipe never carries data: closing its
  // write end is what tells the child to leave.
  int ports_pipe[2], hold_pipe[2];
  ASSERT_EQ(::pipe(ports_pipe), 0);
  ASSERT_EQ(::pipe(hold_pipe), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ports_pipe[0]);
    ::close(hold_pipe[1]);
    for (int i = 0; i < kEach; ++i) {
      const std::uint16_t port = testsupport::reserve_port();
      if (::write(ports_pipe[1], &port, sizeof port) != sizeof port) ::_exit(1);
    }
    ::close(ports_pipe[1]);
    char c;
    // read returns 0 only once every write end is closed, which is why the child closed its own
    // copy first; otherwise it would wait forever.
    while (::read(hold_pipe[0], &c, 1) > 0) {
    }  // keeps its locks until the parent is done
    ::_exit(0);
  }
  ::close(ports_pipe[1]);
  ::close(hold_pipe[0]);
  std::vector<std::uint16_t> mine;
  for (int i = 0; i < kEach; ++i) mine.push_back(testsupport::reserve_port());
  std::vector<std::uint16_t> theirs(kEach);
  std::size_t got = 0;
  // A pipe may deliver fewer bytes than asked for, so `got` counts bytes, up to 20 * 2 = 40. End
  // of file stops the loop early if the child fails.
  for (ssize_t n; got < theirs.size() * sizeof(std::uint16_t) &&
                  (n = ::read(ports_pipe[0], reinterpret_cast<char*>(theirs.data()) + got,
                              theirs.size() * sizeof(std::uint16_t) - got)) > 0;)
    got += static_cast<std::size_t>(n);
  ::close(ports_pipe[0]);
  ::close(hold_pipe[1]);
  int status = 0;
  // Must come after hold_pipe is closed, or parent and child would wait for each other.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_EQ(got, theirs.size() * sizeof(std::uint16_t));

  std::set<std::uint16_t> all(mine.begin(), mine.end());
  all.insert(theirs.begin(), theirs.end());
  // The set drops duplicates, so a repeat within one process or across both leaves fewer than 40.
  EXPECT_EQ(all.size(), 2u * kEach) << "a port was handed out twice";
  int low = 0, high = 0;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low >> high;
  // With a range of 32768 to 60999, for example, both ends count as ephemeral and 32767 passes.
  for (const auto port : all) EXPECT_TRUE(port < low || port > high) << port << " is an ephemeral port";
}

// A reserved port is free to bind when it is handed out.
TEST(ReservePort, TheProgramCanBindWhatItIsGiven) {
  const auto port = testsupport::reserve_port();
  boost::asio::io_context io;
  boost::system::error_code ec;
  boost::asio::ip::tcp::acceptor a(io);
  a.open(boost::asio::ip::tcp::v4());
  // The error_code overload turns a failed bind into a readable test failure instead of an
  // exception.
  a.bind({boost::asio::ip::tcp::v4(), port}, ec);
  EXPECT_FALSE(ec) << ec.message();
}

TEST(Versions, NewerAndOlderReleasesAroundAVersion) {
  struct Case {
    const char* version;
    const char* newer;
    const char* older;
  };
  // Newer raises the minor number and zeroes the patch. Older lowers the patch, borrowing when it
  // is 0: 1.2.0 gives 1.1.9, and 2.0.0 gives 1.9.9.
  const Case cases[] = {
      {"1.1.1", "1.2.0", "1.1.0"},
      {"1.2.0", "1.3.0", "1.1.9"},
      {"2.0.0", "2.1.0", "1.9.9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    EXPECT_EQ(testsupport::newer_version(c.version), c.newer);
    EXPECT_EQ(testsupport::older_version(c.version), c.older);
  }
  // Nothing comes before 0.0.0, so there is no number left to borrow from.
  EXPECT_THROW(testsupport::older_version("0.0.0"), std::invalid_argument);
  EXPECT_THROW(testsupport::newer_version("1.2"), std::invalid_argument);
  EXPECT_NO_THROW(testsupport::newer_version()) << "the build's own version reads as major.minor.patch";
}

}  // namespace
