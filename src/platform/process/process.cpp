#include "platform/process/process.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <utility>

#include "util/thread_name.h"

extern char** environ;

namespace platform::process {
namespace {

std::error_code errno_code(int e) { return {e, std::generic_category()}; }

// PR_SET_PDEATHSIG fires when the *thread* that forked the child ends, not the process.
// Every fork therefore happens on one thread that lives as long as the process.
class Spawner {
 public:
  static Spawner& get() {
    static Spawner* s = new Spawner;  // never destroyed: the thread must outlive static teardown
    return *s;
  }

  template <class F>
  auto run(F f) -> decltype(f()) {
    std::packaged_task<decltype(f())()> task(std::move(f));
    auto result = task.get_future();
    {
      std::lock_guard lock(mutex_);
      jobs_.emplace_back([&task] { task(); });
    }
    ready_.notify_one();
    return result.get();
  }

 private:
  Spawner() {
    std::thread([this] {
      util::name_this_thread();
      loop();
    }).detach();
  }

  [[noreturn]] void loop() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return !jobs_.empty(); });
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> jobs_;
};

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  int release() { return std::exchange(fd, -1); }
};

// In the child between fork and exec: only async-signal-safe calls from here on.
[[noreturn]] void child_fail(int status_fd, int error) {
  ssize_t ignored = ::write(status_fd, &error, sizeof error);
  (void)ignored;
  ::_exit(127);
}

void child_move_fd(int from, int to, int status_fd) {
  if (from == to) {
    if (::fcntl(to, F_SETFD, 0) != 0) child_fail(status_fd, errno);
  } else if (::dup2(from, to) < 0) {
    child_fail(status_fd, errno);
  }
}

[[noreturn]] void child_exec(const char* program, char* const* argv, char* const* envp,
                             const char* dir, int in, int out, int err, int status_fd,
                             pid_t parent) {
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ::sigaction(SIGPIPE, &dfl, nullptr);

  ::setpgid(0, 0);
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) child_fail(status_fd, errno);
  // The parent may have died before the line above took effect.
  if (::getppid() != parent) ::_exit(127);

  child_move_fd(in, 0, status_fd);
  child_move_fd(out, 1, status_fd);
  child_move_fd(err, 2, status_fd);
  // Descriptors other threads opened without O_CLOEXEC must not reach the child.
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    struct rlimit lim {};
    int max = 65536;
    if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < static_cast<rlim_t>(max))
      max = static_cast<int>(lim.rlim_cur);
    for (int fd = 3; fd < max; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  if (dir && ::chdir(dir) != 0) child_fail(status_fd, errno);
  ::execve(program, argv, envp);
  child_fail(status_fd, errno);
}

struct Spawned {
  pid_t pid = -1;
  int pidfd = -1;
  int out = -1;
  int err = -1;
};

std::expected<Spawned, std::error_code> fork_exec(const SpawnOptions& o) {
  std::error_code ec;
  const std::string program = std::filesystem::absolute(o.program, ec).string();
  if (ec) return std::unexpected(ec);
  std::vector<std::string> arg_text;
  arg_text.push_back(program);
  arg_text.insert(arg_text.end(), o.args.begin(), o.args.end());
  std::vector<char*> argv;
  for (auto& a : arg_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text = o.environment;
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string dir = o.working_dir ? o.working_dir->string() : std::string();

  Fd in(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (in.fd < 0) return std::unexpected(errno_code(errno));
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return std::unexpected(errno_code(errno));
  Fd out_r(p[0]), out_w(p[1]);
  if (::pipe2(p, O_CLOEXEC) != 0) return std::unexpected(errno_code(errno));
  Fd err_r(p[0]), err_w(p[1]);
  if (::pipe2(p, O_CLOEXEC) != 0) return std::unexpected(errno_code(errno));
  Fd status_r(p[0]), status_w(p[1]);

  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) return std::unexpected(errno_code(errno));
  if (pid == 0)
    child_exec(program.c_str(), argv.data(), envp.data(), o.working_dir ? dir.c_str() : nullptr,
               in.fd, out_w.fd, err_w.fd, status_w.fd, parent);

  ::setpgid(pid, pid);  // also here, so the group exists whichever side runs first
  in.reset();
  out_w.reset();
  err_w.reset();
  status_w.reset();

  int child_errno = 0;
  ssize_t n;
  do {
    n = ::read(status_r.fd, &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  if (n > 0) {
    int ignored;
    while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(errno_code(n == sizeof child_errno ? child_errno : EIO));
  }

  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) {
    const int e = errno;
    ::kill(-pid, SIGKILL);
    int ignored;
    while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(errno_code(e));
  }
  return Spawned{pid, pidfd, out_r.release(), err_r.release()};
}

}  // namespace

Child::Child(asio::any_io_executor ex, pid_t pid, int pidfd, int out, int err)
    : pid_(pid), pidfd_(ex, pidfd), out_(ex, out), err_(ex, err) {}

Child::Child(Child&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      status_(std::move(o.status_)),
      pidfd_(std::move(o.pidfd_)),
      out_(std::move(o.out_)),
      err_(std::move(o.err_)) {}

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    release();
    pid_ = std::exchange(o.pid_, -1);
    status_ = std::move(o.status_);
    pidfd_ = std::move(o.pidfd_);
    out_ = std::move(o.out_);
    err_ = std::move(o.err_);
  }
  return *this;
}

Child::~Child() { release(); }

void Child::release() {
  if (pid_ <= 0) return;
  const pid_t pid = std::exchange(pid_, -1);
  // Whatever the server started goes with it. The unreaped leader keeps the group id
  // reserved, so the signal cannot reach a stranger's group.
  ::kill(-pid, SIGKILL);
  int status;
  pid_t r;
  do {
    r = ::waitpid(pid, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == 0) {
    // Not gone yet (SIGKILL is delivered asynchronously): reap it off this thread.
    std::thread([pid] {
      util::name_this_thread();
      int s;
      while (::waitpid(pid, &s, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  }
}

asio::posix::stream_descriptor Child::take_stdout() { return std::move(out_); }
asio::posix::stream_descriptor Child::take_stderr() { return std::move(err_); }

std::optional<ExitStatus> Child::poll(std::error_code& error) {
  if (status_ || pid_ <= 0) return status_;
  siginfo_t info{};
  int r;
  do {
    r = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
  } while (r < 0 && errno == EINTR);
  if (r != 0) {
    error = errno_code(errno);
    return std::nullopt;
  }
  if (info.si_pid == 0) return std::nullopt;
  ExitStatus s;
  switch (info.si_code) {
    case CLD_EXITED: s.value = info.si_status; break;
    case CLD_DUMPED: s.core_dumped = true; [[fallthrough]];
    default: s.signaled = true; s.value = info.si_status; break;
  }
  status_ = s;
  return status_;
}

std::optional<ExitStatus> Child::try_status() {
  std::error_code ignored;
  return poll(ignored);
}

asio::awaitable<std::expected<ExitStatus, std::error_code>> Child::wait() {
  for (;;) {
    std::error_code error;
    if (auto s = poll(error)) co_return *s;
    if (pid_ <= 0) co_return std::unexpected(errno_code(ECHILD));
    if (error) co_return std::unexpected(error);
    // The pidfd turns readable once the child has exited.
    boost::system::error_code ec;
    co_await pidfd_.async_wait(asio::posix::descriptor_base::wait_read,
                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    if (ec) co_return std::unexpected(std::error_code(ec.value(), std::system_category()));
  }
}

bool Child::kill_group() {
  if (pid_ <= 0) return false;
  return ::kill(-pid_, SIGKILL) == 0 || errno == ESRCH;
}

std::expected<Child, std::error_code> spawn(asio::any_io_executor ex, const SpawnOptions& options) {
  auto spawned = Spawner::get().run([&] { return fork_exec(options); });
  if (!spawned) return std::unexpected(spawned.error());
  return Child(ex, spawned->pid, spawned->pidfd, spawned->out, spawned->err);
}

std::vector<std::string> current_environment() {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  return env;
}

}  // namespace platform::process
