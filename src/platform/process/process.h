// Child processes on Linux, tied to this process's life: each child leads its own
// process group, receives SIGKILL when this process dies, inherits no descriptor but its
// three standard streams, and is waited for through a pidfd so the wait is an ordinary
// cancellable asio operation.
#pragma once
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <boost/asio.hpp>

namespace platform::process {

namespace asio = boost::asio;

struct SpawnOptions {
  std::filesystem::path program;
  std::vector<std::string> args;                 // after the program name
  std::vector<std::string> environment;          // the child's whole environment, "NAME=value"
  std::optional<std::filesystem::path> working_dir;
};

// How a child ended.
struct ExitStatus {
  bool signaled = false;  // false: `value` is the exit code; true: the signal number
  int value = 0;
  bool core_dumped = false;
  bool operator==(const ExitStatus&) const = default;
};

// A running (or exited, not yet reaped) child. Destroying it kills the child's whole
// process group and reaps the child.
class Child {
 public:
  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }

  // The read ends of the child's standard output and error; each can be taken once.
  asio::posix::stream_descriptor take_stdout();
  asio::posix::stream_descriptor take_stderr();

  // The exit status when the child has exited, without waiting and without reaping it.
  std::optional<ExitStatus> try_status();

  // Waits for the child to exit; cancellable, and may be called again after a cancel.
  asio::awaitable<std::expected<ExitStatus, std::error_code>> wait();

  // SIGKILL to every process of the child's group. False when the signal could not be sent.
  bool kill_group();

 private:
  friend std::expected<Child, std::error_code> spawn(asio::any_io_executor, const SpawnOptions&);
  Child(asio::any_io_executor ex, pid_t pid, int pidfd, int out, int err);
  void release();
  std::optional<ExitStatus> poll(std::error_code& error);

  pid_t pid_ = -1;
  std::optional<ExitStatus> status_;
  asio::posix::stream_descriptor pidfd_;
  asio::posix::stream_descriptor out_;
  asio::posix::stream_descriptor err_;
};

// Starts the program with standard input on /dev/null and both output streams on pipes.
// An error from creating the process (a missing program, a folder that cannot be entered,
// exec refused) comes back as the system's error code.
std::expected<Child, std::error_code> spawn(asio::any_io_executor ex, const SpawnOptions& options);

// This process's environment as "NAME=value" entries.
std::vector<std::string> current_environment();

}  // namespace platform::process
