// Child processes on Linux, tied to this process's life together with everything they
// start. Each child runs under a keeper of its own: a small process between this one and
// the child that adopts every orphan of the child's tree (grandchildren, daemons that forked
// twice, processes that left the session with setsid) and kills that whole tree when the
// Child is dropped, when it is asked to, or when this process dies by any signal. Should
// the keeper itself be killed, its tree comes to this process (a child subreaper from the
// first spawn on), which kills what is left and reaps the child for its real end. The child
// leads its own process group, inherits no descriptor but its three standard streams, and
// its exit is reported over a socket, so the wait is an ordinary cancellable asio operation.
#pragma once
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <boost/asio.hpp>

namespace platform::process {

namespace asio = boost::asio;

struct SpawnOptions {
  std::filesystem::path program;
  std::vector<std::string> args;         // after the program name
  std::vector<std::string> environment;  // the child's whole environment, "NAME=value"
  std::optional<std::filesystem::path> working_dir;
};

// How a child ended.
struct ExitStatus {
  bool signaled = false;  // false: `value` is the exit code; true: the signal number
  int value = 0;
  bool core_dumped = false;
  bool operator==(const ExitStatus&) const = default;
};

// A running (or exited) child. Destroying it kills every process of the child's tree that
// is still running.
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

  // The exit status when the child has exited, without waiting.
  std::optional<ExitStatus> try_status();

  // Waits for the child to exit; cancellable, and may be called again after a cancel.
  // When the keeper was killed, the wait ends once nothing of the child's tree is left.
  asio::awaitable<std::expected<ExitStatus, std::error_code>> wait();

  // SIGKILL to the child and every process it started; its exit is then reported as
  // usual. False when the request could not be made.
  bool kill_tree();

 private:
  struct Orphaned;  // the hunt for what a killed keeper left running

  friend std::expected<Child, std::error_code> spawn(asio::any_io_executor, const SpawnOptions&);
  Child(asio::any_io_executor ex, pid_t pid, pid_t keeper, std::uint64_t keeper_start, int control, int out, int err);
  void release();
  std::optional<ExitStatus> poll(std::error_code& error);
  void hunt_orphans();
  std::optional<ExitStatus> hunt_result(std::error_code& error);

  pid_t pid_ = -1;
  pid_t keeper_ = -1;
  std::uint64_t keeper_start_ = 0;  // the keeper's start time: nothing older is of its tree
  std::shared_ptr<Orphaned> orphaned_;
  asio::posix::stream_descriptor hunt_done_;  // readable once the hunt is over
  std::optional<ExitStatus> status_;
  std::size_t received_ = 0;  // bytes of the keeper's exit report read so far
  char report_[12] = {};
  asio::posix::stream_descriptor control_;  // the socket to the keeper
  asio::posix::stream_descriptor out_;
  asio::posix::stream_descriptor err_;
};

// Starts the program with standard input on /dev/null and both output streams on pipes.
// An error from creating the process (a missing program, a folder that cannot be entered,
// exec refused) comes back as the system's error code.
[[nodiscard]] std::expected<Child, std::error_code> spawn(asio::any_io_executor ex, const SpawnOptions& options);

// Sets a variable for this process only: `current_environment()` leaves it out, so what
// is started from here never sees it. A variable the user has set already is kept as it
// is, and is passed on. Call before any thread starts: the environment is not thread-safe.
void set_for_this_process(const char* name, const char* value);

// Names set by `set_for_this_process`, for launchers that pass on the environment
// themselves (the desktop's opener).
const std::vector<std::string>& variables_for_this_process();

// Whether the "NAME=value" entry sets `name`.
bool sets_variable(std::string_view entry, std::string_view name);

// This process's environment as "NAME=value" entries, without the variables set for this
// process only.
std::vector<std::string> current_environment();

}  // namespace platform::process
