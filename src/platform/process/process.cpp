#include "platform/process/process.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/process/orphans.h"
#include "util/fd.h"
#include "util/thread_name.h"

extern char** environ;

namespace platform::process {
namespace {

using util::Fd;

std::error_code errno_code(int e) { return {e, std::generic_category()}; }

// PR_SET_PDEATHSIG fires when the *thread* that forked the child ends, not the process.
// Every fork therefore happens on one thread that lives as long as the process. The hunts
// for what a killed keeper left behind run there too, one after the other and before any
// later start: a server started again never meets the old one's tree.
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

  void post(std::function<void()> job) {
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(std::move(job));
    }
    ready_.notify_one();
  }

 private:
  Spawner() {
    // A keeper killed hands its tree to the nearest subreaper above it: this process, rather
    // than init, so the tree can still be found and ended. Set before the first keeper
    // forks, so every keeper knows it has a subreaper above.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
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

// What the keeper tells this process, one fixed-size record each.
struct Report {
  std::int32_t kind;
  std::int32_t a;
  std::int32_t b;
};
static_assert(sizeof(Report) == 12);
constexpr std::int32_t kStarted = 1;  // a: the child's pid
constexpr std::int32_t kFailed = 2;   // a: errno of the failed start
constexpr std::int32_t kExited = 3;   // a: si_code, b: si_status
constexpr char kKillTree = 'k';       // the one request this process sends

void reap_blocking(pid_t pid) {
  int status;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// ---- the keeper ---------------------------------------------------------------------
//
// The keeper is this same program file started again: a fork on the spawner thread sets
// it up and execs /proc/self/exe with kKeeperName as argv[0], which the entry below, run
// before main, recognises. A fresh image instead of a long-lived copy of this process: it
// holds none of this process's memory (secrets included), and no lock another thread held
// at the fork. It uses only system calls and plain computation all the same, since it runs
// before the program's own static objects exist.
//
// Its descriptors: 0 /dev/null, 1 and 2 the child's output pipes until the child runs,
// then /dev/null, 3 the socket to this process. It is a child subreaper, so every process
// the child leaves behind becomes the keeper's own; "the tree" is then simply every
// descendant of the keeper.

constexpr const char* kKeeperName = "tavrelunequenvale-keeper";
constexpr int kControl = 3;

struct ProcEntry {
  pid_t pid;
  pid_t ppid;
  bool ours;
};

struct Keeper {
  pid_t self = -1;
  pid_t child = -1;
  bool reported = false;
  ProcEntry* table = nullptr;
  std::size_t capacity = 0;
};

void report(std::int32_t kind, std::int32_t a, std::int32_t b) {
  const Report r{kind, a, b};
  ssize_t n;
  do {
    n = ::send(kControl, &r, sizeof r, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
}

[[noreturn]] void fail_start(int error) {
  report(kFailed, error, 0);
  ::_exit(127);
}

char* put_decimal(char* at, unsigned long v) {
  char digits[24];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v);
  while (n) *at++ = digits[--n];
  return at;
}

// The parent pid from /proc/<pid>/stat, or -1 when the process is gone.
pid_t parent_of(pid_t pid) {
  char path[48] = "/proc/";
  char* end = put_decimal(path + 6, static_cast<unsigned long>(pid));
  std::memcpy(end, "/stat", 6);
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char buf[512];
  ssize_t n;
  do {
    n = ::read(fd, buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n <= 0) return -1;
  // "pid (comm) S ppid ...": the name may hold blanks and parentheses, the last ')' ends it.
  ssize_t at = n - 1;
  while (at >= 0 && buf[at] != ')') --at;
  if (at < 0) return -1;
  at += 4;  // ") S "
  long ppid = 0;
  bool any = false;
  for (; at < n && buf[at] >= '0' && buf[at] <= '9'; ++at, any = true) ppid = ppid * 10 + (buf[at] - '0');
  return any ? static_cast<pid_t>(ppid) : -1;
}

struct Dirent64 {
  std::uint64_t ino;
  std::int64_t off;
  unsigned short reclen;
  unsigned char type;
  char name[1];
};

// Every process of the system with its parent, as far as the table holds.
std::size_t list_processes(Keeper& k) {
  const int dir = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return 0;
  std::size_t count = 0;
  alignas(8) char buf[8192];
  for (;;) {
    const long n = ::syscall(SYS_getdents64, dir, buf, sizeof buf);
    if (n <= 0) break;
    for (long off = 0; off < n;) {
      const auto* d = reinterpret_cast<const Dirent64*>(buf + off);
      off += d->reclen;
      long pid = 0;
      const char* c = d->name;
      for (; *c >= '0' && *c <= '9'; ++c) pid = pid * 10 + (*c - '0');
      if (*c != '\0' || pid <= 0 || count >= k.capacity) continue;
      const pid_t ppid = parent_of(static_cast<pid_t>(pid));
      if (ppid >= 0) k.table[count++] = {static_cast<pid_t>(pid), ppid, false};
    }
  }
  ::close(dir);
  return count;
}

// SIGKILL to every descendant found. What forks meanwhile is found in the next round:
// its parent dies, so it comes to the keeper.
void kill_descendants(Keeper& k) {
  const std::size_t n = list_processes(k);
  ProcEntry* t = k.table;
  std::sort(t, t + n, [](const ProcEntry& a, const ProcEntry& b) { return a.pid < b.pid; });
  auto ours = [&](pid_t pid) {
    if (pid == k.self) return true;
    const ProcEntry* e = std::lower_bound(t, t + n, pid, [](const ProcEntry& a, pid_t p) { return a.pid < p; });
    return e != t + n && e->pid == pid && e->ours;
  };
  for (bool grew = true; grew;) {
    grew = false;
    for (std::size_t i = 0; i < n; ++i) {
      if (!t[i].ours && ours(t[i].ppid)) grew = t[i].ours = true;
    }
  }
  for (std::size_t i = 0; i < n; ++i)
    if (t[i].ours) ::kill(t[i].pid, SIGKILL);
}

// Reaps every child that has ended and reports the child's own end. True while
// children remain.
bool reap(Keeper& k) {
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG) != 0) {
      if (errno == EINTR) continue;
      return false;  // ECHILD: nothing is left
    }
    if (info.si_pid == 0) return true;
    if (info.si_pid == k.child && !k.reported) {
      k.reported = true;
      report(kExited, info.si_code, info.si_status);
    }
  }
}

[[noreturn]] void end_tree_and_exit(Keeper& k) {
  ProcEntry fallback[256];
  if (!k.table) {
    k.table = fallback;
    k.capacity = sizeof fallback / sizeof fallback[0];
  }
  for (int round = 0;; ++round) {
    kill_descendants(k);
    if (!reap(k)) ::_exit(0);
    const timespec pause{0, std::min(1L << std::min(round, 6), 50L) * 1'000'000L};
    ::nanosleep(&pause, nullptr);
  }
}

void close_from(unsigned first, unsigned flags) {
  if (::close_range(first, ~0U, flags) == 0) return;
  struct rlimit lim {};
  int max = 65536;
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < static_cast<rlim_t>(max))
    max = static_cast<int>(lim.rlim_cur);
  for (int fd = static_cast<int>(first); fd < max; ++fd) {
    if (flags & CLOSE_RANGE_CLOEXEC)
      ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    else
      ::close(fd);
  }
}

[[noreturn]] void child_fail(int status_fd, int error) {
  ssize_t ignored = ::write(status_fd, &error, sizeof error);
  (void)ignored;
  ::_exit(127);
}

// In the child, forked by the keeper: the standard streams are in place already.
[[noreturn]] void child_exec(char* const* argv, char* const* envp, const char* dir, int status_fd, pid_t keeper) {
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ::sigaction(SIGPIPE, &dfl, nullptr);

  ::setpgid(0, 0);
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) child_fail(status_fd, errno);
  // The keeper may have died before the line above took effect.
  if (::getppid() != keeper) ::_exit(127);
  close_from(3, CLOSE_RANGE_CLOEXEC);
  if (dir && ::chdir(dir) != 0) child_fail(status_fd, errno);
  ::execve(argv[0], argv, envp);
  child_fail(status_fd, errno);
}

// The keeper's life after the exec. argv: kKeeperName, the working folder ("" for none),
// then the child's own argv; the environment is the child's.
[[noreturn]] void keeper_main(char** argv, char** envp) {
  // Inherited from the set-up: every signal blocked, so signals come only through the
  // signalfd. SIGCHLD must not be ignored, or the children would vanish unreported.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ::sigaction(SIGCHLD, &dfl, nullptr);

  Keeper k;
  k.self = ::getpid();
  sigset_t watched;
  ::sigemptyset(&watched);
  for (int s : {SIGCHLD, SIGTERM, SIGINT, SIGHUP}) ::sigaddset(&watched, s);
  const int signals = ::signalfd(-1, &watched, SFD_CLOEXEC | SFD_NONBLOCK);
  if (signals < 0) fail_start(errno);
  int status_pipe[2];
  if (::pipe2(status_pipe, O_CLOEXEC) != 0) fail_start(errno);
  void* table = ::mmap(nullptr, 65536 * sizeof(ProcEntry), PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (table != MAP_FAILED) {
    k.table = static_cast<ProcEntry*>(table);
    k.capacity = 65536;
  }

  const char* dir = argv[1][0] ? argv[1] : nullptr;
  const pid_t child = ::_Fork();
  if (child < 0) fail_start(errno);
  if (child == 0) child_exec(argv + 2, envp, dir, status_pipe[1], k.self);
  ::setpgid(child, child);  // also here, so the group exists whichever side runs first
  ::close(status_pipe[1]);
  // The child holds the output pipes now; their ends must close when it ends.
  ::dup2(0, 1);
  ::dup2(0, 2);

  int child_errno = 0;
  ssize_t n;
  do {
    n = ::read(status_pipe[0], &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  ::close(status_pipe[0]);
  if (n > 0) {
    reap_blocking(child);
    fail_start(n == sizeof child_errno ? child_errno : EIO);
  }
  k.child = child;
  report(kStarted, child, 0);

  pollfd waits[2] = {{kControl, POLLIN, 0}, {signals, POLLIN, 0}};
  for (;;) {
    if (::poll(waits, 2, -1) < 0) {
      if (errno == EINTR) continue;
      end_tree_and_exit(k);
    }
    if (waits[1].revents) {
      signalfd_siginfo info;
      while (::read(signals, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        // SIGTERM is the parent-death signal; the others only come from someone who
        // means this keeper.
        if (info.ssi_signo != SIGCHLD) end_tree_and_exit(k);
      }
      reap(k);
    }
    if (waits[0].revents) {
      char request = 0;
      const ssize_t got = ::read(kControl, &request, 1);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      // The program let go of the Child, asked for the end, or died.
      if (got <= 0 || request == kKillTree) end_tree_and_exit(k);
    }
  }
}

// Runs before main in every program that can spawn; a keeper is told apart by argv[0]
// and by the socket on descriptor 3.
__attribute__((constructor(101))) void keeper_entry(int argc, char** argv, char** envp) {
  if (argc < 3 || !argv || !argv[0] || std::strcmp(argv[0], kKeeperName) != 0) return;
  struct stat st {};
  if (::fstat(kControl, &st) != 0 || !S_ISSOCK(st.st_mode)) return;
  keeper_main(argv, envp);
}

struct Launch {
  char* const* keeper_argv;
  char* const* envp;
  int in, out, err, control;
  pid_t parent;
};

// Between fork and exec on the spawner thread: only async-signal-safe calls.
[[noreturn]] void start_keeper(const Launch& l) {
  sigset_t all;
  ::sigfillset(&all);
  ::sigprocmask(SIG_SETMASK, &all, nullptr);
  // Copies above every target first, so no move overwrites a source still needed.
  const int from[4] = {l.in, l.out, l.err, l.control};
  int high[4];
  for (int i = 0; i < 4; ++i)
    if ((high[i] = ::fcntl(from[i], F_DUPFD_CLOEXEC, 10)) < 0) ::_exit(127);
  for (int i = 0; i < 4; ++i)
    if (::dup2(high[i], i) < 0) ::_exit(127);
  // Descriptors other threads opened without O_CLOEXEC must not reach the keeper: another
  // Child's socket held there would hide that Child's end from its own keeper.
  close_from(4, CLOSE_RANGE_CLOEXEC);

  // Its own group: a terminal's Ctrl-C reaches the program, which stops the server in
  // order, and must not reach the keeper, which would kill it at once.
  ::setpgid(0, 0);
  // Both survive the exec.
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0 || ::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) fail_start(errno);
  // This process may have died before the line above took effect.
  if (::getppid() != l.parent) ::_exit(127);
  ::execve("/proc/self/exe", l.keeper_argv, l.envp);
  fail_start(errno);
}

// ---- this side ----------------------------------------------------------------------

struct Spawned {
  pid_t pid = -1;
  pid_t keeper = -1;
  std::uint64_t keeper_start = 0;
  int control = -1;
  int out = -1;
  int err = -1;
};

std::expected<Spawned, std::error_code> fork_exec(const SpawnOptions& o) {
  std::error_code ec;
  const std::string program = std::filesystem::absolute(o.program, ec).string();
  if (ec) return std::unexpected(ec);
  std::vector<std::string> arg_text;
  arg_text.push_back(kKeeperName);
  arg_text.push_back(o.working_dir ? o.working_dir->string() : std::string());
  arg_text.push_back(program);
  arg_text.insert(arg_text.end(), o.args.begin(), o.args.end());
  std::vector<char*> argv;
  for (auto& a : arg_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text = o.environment;
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  Fd in(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!in) return std::unexpected(errno_code(errno));
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return std::unexpected(errno_code(errno));
  Fd out_r(p[0]), out_w(p[1]);
  if (::pipe2(p, O_CLOEXEC) != 0) return std::unexpected(errno_code(errno));
  Fd err_r(p[0]), err_w(p[1]);
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, p) != 0) return std::unexpected(errno_code(errno));
  Fd control(p[0]), keeper_end(p[1]);

  const Launch launch{argv.data(), envp.data(), in.get(), out_w.get(), err_w.get(), keeper_end.get(), ::getpid()};
  const pid_t keeper = ::fork();
  if (keeper < 0) return std::unexpected(errno_code(errno));
  if (keeper == 0) start_keeper(launch);
  // Read while the keeper is ours to reap, so the pid still names it.
  const std::uint64_t keeper_start = detail::start_time(keeper);

  in.reset();
  out_w.reset();
  err_w.reset();
  keeper_end.reset();

  // The keeper answers once the child has exec'd, or with the reason it could not.
  Report r{};
  std::size_t have = 0;
  while (have < sizeof r) {
    const ssize_t n = ::read(control.get(), reinterpret_cast<char*>(&r) + have, sizeof r - have);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    have += static_cast<std::size_t>(n);
  }
  if (have < sizeof r || r.kind != kStarted) {
    // Killed before it could answer: the child it may have started is ours now.
    if (have < sizeof r)
      detail::end_orphaned_tree(keeper, -1, keeper_start);
    else
      reap_blocking(keeper);
    return std::unexpected(errno_code(have == sizeof r && r.kind == kFailed ? r.a : EIO));
  }
  detail::spare(keeper);
  detail::spare(r.a);
  return Spawned{r.a, keeper, keeper_start, control.release(), out_r.release(), err_r.release()};
}

// Reaps a keeper this process let go of. One that did not end by its own exit was killed
// before it had ended the tree: what is left came to us.
void reap_keeper(pid_t keeper, pid_t child, std::uint64_t keeper_start, bool wait) {
  siginfo_t info{};
  int r;
  do {
    r = ::waitid(P_PID, static_cast<id_t>(keeper), &info, WEXITED | (wait ? 0 : WNOHANG));
  } while (r < 0 && errno == EINTR);
  if (r != 0) {
    detail::forget(keeper);
    detail::forget(child);
    return;
  }
  if (info.si_pid != keeper) {
    // Still at work on the tree: reap it off this thread.
    try {
      std::thread([keeper, child, keeper_start] {
        util::name_this_thread();
        reap_keeper(keeper, child, keeper_start, true);
      }).detach();
    } catch (const std::system_error&) {
      // No thread to spare: it stays a zombie until this process ends.
    }
    return;
  }
  detail::forget(keeper);
  if (info.si_code == CLD_EXITED && info.si_status == 0) {
    detail::forget(child);
    return;
  }
  Spawner::get().post([child, keeper_start] { detail::end_orphaned_tree(-1, child, keeper_start); });
}

}  // namespace

struct Child::Orphaned {
  std::mutex mutex;  // guards done and status
  bool done = false;
  std::optional<ExitStatus> status;
  Fd wake;  // an eventfd, written once the hunt is over; the Child waits on a copy
};

Child::Child(asio::any_io_executor ex, pid_t pid, pid_t keeper, std::uint64_t keeper_start, int control, int out,
             int err)
    : pid_(pid),
      keeper_(keeper),
      keeper_start_(keeper_start),
      hunt_done_(ex),
      control_(ex, control),
      out_(ex, out),
      err_(ex, err) {}

Child::Child(Child&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      keeper_(std::exchange(o.keeper_, -1)),
      keeper_start_(o.keeper_start_),
      orphaned_(std::move(o.orphaned_)),
      hunt_done_(std::move(o.hunt_done_)),
      status_(std::move(o.status_)),
      received_(std::exchange(o.received_, 0)),
      control_(std::move(o.control_)),
      out_(std::move(o.out_)),
      err_(std::move(o.err_)) {
  std::memcpy(report_, o.report_, sizeof report_);
}

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    release();
    pid_ = std::exchange(o.pid_, -1);
    keeper_ = std::exchange(o.keeper_, -1);
    keeper_start_ = o.keeper_start_;
    orphaned_ = std::move(o.orphaned_);
    hunt_done_ = std::move(o.hunt_done_);
    status_ = std::move(o.status_);
    received_ = std::exchange(o.received_, 0);
    std::memcpy(report_, o.report_, sizeof report_);
    control_ = std::move(o.control_);
    out_ = std::move(o.out_);
    err_ = std::move(o.err_);
  }
  return *this;
}

Child::~Child() { release(); }

void Child::release() {
  if (keeper_ <= 0) return;
  const pid_t keeper = std::exchange(keeper_, -1);
  const pid_t child = std::exchange(pid_, -1);
  // The keeper takes the closed socket as the order to end the whole tree, then itself.
  boost::system::error_code ignored;
  control_.close(ignored);
  hunt_done_.close(ignored);
  // A hunt under way reaps the keeper itself, and ends on its own.
  if (std::exchange(orphaned_, nullptr)) return;
  // With a status the exit report came, and the child's pid is forgotten already.
  reap_keeper(keeper, status_ ? -1 : child, keeper_start_, false);
}

asio::posix::stream_descriptor Child::take_stdout() { return std::move(out_); }
asio::posix::stream_descriptor Child::take_stderr() { return std::move(err_); }

std::optional<ExitStatus> Child::poll(std::error_code& error) {
  if (status_ || keeper_ <= 0) return status_;
  if (orphaned_) return hunt_result(error);
  while (received_ < sizeof report_) {
    const ssize_t n = ::recv(control_.native_handle(), report_ + received_, sizeof report_ - received_, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return std::nullopt;
    if (n == 0 || (n < 0 && errno == ECONNRESET)) {
      // The keeper went away without a word: someone killed it, and its tree came to us.
      hunt_orphans();
      return hunt_result(error);
    }
    if (n < 0) {
      error = errno_code(errno);
      return std::nullopt;
    }
    received_ += static_cast<std::size_t>(n);
  }
  Report r;
  std::memcpy(&r, report_, sizeof r);
  if (r.kind != kExited) {
    error = errno_code(EIO);
    return std::nullopt;
  }
  status_ = detail::exit_status(r.a, r.b);
  detail::forget(pid_);  // the keeper reaped it: the pid may name another process soon
  return status_;
}

void Child::hunt_orphans() {
  auto hunt = std::make_shared<Orphaned>();
  hunt->wake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (hunt->wake) {
    Fd copy(::fcntl(hunt->wake.get(), F_DUPFD_CLOEXEC, 0));
    boost::system::error_code ec;
    if (copy) hunt_done_.assign(copy.get(), ec);
    if (copy && !ec) (void)copy.release();
  }
  orphaned_ = hunt;
  Spawner::get().post([hunt, keeper = keeper_, child = pid_, since = keeper_start_] {
    auto status = detail::end_orphaned_tree(keeper, child, since);
    {
      std::lock_guard lock(hunt->mutex);
      hunt->status = status;
      hunt->done = true;
    }
    const std::uint64_t one = 1;
    if (hunt->wake && ::write(hunt->wake.get(), &one, sizeof one) < 0) {
      // Only an overflowing count fails, and the first write cannot overflow it.
    }
  });
}

// The hunt's answer once it is over: the child's end, or ECHILD when it ended unseen.
std::optional<ExitStatus> Child::hunt_result(std::error_code& error) {
  std::lock_guard lock(orphaned_->mutex);
  if (!orphaned_->done) {
    if (!hunt_done_.is_open()) error = errno_code(EMFILE);
    return std::nullopt;
  }
  if (!orphaned_->status) {
    error = errno_code(ECHILD);
    return std::nullopt;
  }
  status_ = orphaned_->status;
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
    if (keeper_ <= 0) co_return std::unexpected(errno_code(ECHILD));
    if (error) co_return std::unexpected(error);
    boost::system::error_code ec;
    auto& ready = orphaned_ ? hunt_done_ : control_;
    co_await ready.async_wait(asio::posix::descriptor_base::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    if (ec) co_return std::unexpected(std::error_code(ec.value(), std::system_category()));
  }
}

bool Child::kill_tree() {
  if (keeper_ <= 0) return false;
  if (orphaned_) return true;  // the hunt kills it
  const char request = kKillTree;
  ssize_t n;
  do {
    n = ::send(control_.native_handle(), &request, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  return n == 1 || status_.has_value();
}

std::expected<Child, std::error_code> spawn(asio::any_io_executor ex, const SpawnOptions& options) {
  auto spawned = Spawner::get().run([&] { return fork_exec(options); });
  if (!spawned) return std::unexpected(spawned.error());
  return Child(ex, spawned->pid, spawned->keeper, spawned->keeper_start, spawned->control, spawned->out, spawned->err);
}

namespace {
std::vector<std::string>& own_variables() {
  static std::vector<std::string> names;
  return names;
}
}  // namespace

void set_for_this_process(const char* name, const char* value) {
  if (std::getenv(name)) return;
  if (::setenv(name, value, 0) == 0) own_variables().emplace_back(name);
}

const std::vector<std::string>& variables_for_this_process() { return own_variables(); }

bool sets_variable(std::string_view entry, std::string_view name) {
  return entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=';
}

std::vector<std::string> current_environment() {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    const std::string_view entry(*e);
    const bool own =
        std::ranges::any_of(own_variables(), [&](const std::string& name) { return sets_variable(entry, name); });
    if (!own) env.emplace_back(entry);
  }
  return env;
}

}  // namespace platform::process
