#include "platform/process/orphans.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "util/fd.h"

namespace platform::process::detail {
namespace {

struct Spared {
  std::mutex mutex;  // guards pids
  std::vector<pid_t> pids;
};

Spared& spared() {
  static Spared* s = new Spared;  // never destroyed: a reaping thread may still call in at exit
  return *s;
}

struct Proc {
  pid_t pid = 0;
  pid_t ppid = 0;
  pid_t group = 0;
  std::uint64_t start = 0;
  bool zombie = false;
};

// "pid (comm) S ppid pgrp ... starttime" from /proc/<pid>/stat; the name may hold blanks
// and parentheses, the last ')' ends it.
std::optional<Proc> read_stat(pid_t pid) {
  char path[48];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  util::Fd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  char buf[1024];
  ssize_t n;
  do {
    n = ::read(fd.get(), buf, sizeof buf - 1);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return std::nullopt;
  buf[n] = '\0';
  const char* close = std::strrchr(buf, ')');
  if (!close) return std::nullopt;
  Proc p;
  p.pid = pid;
  char state = 0;
  unsigned long long start = 0;
  // state ppid pgrp session tty_nr tpgid flags minflt cminflt majflt cmajflt utime stime
  // cutime cstime priority nice num_threads itrealvalue starttime
  if (std::sscanf(close + 1, " %c %d %d %*d %*d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d %*d %*d %llu", &state,
                  &p.ppid, &p.group, &start) != 4)
    return std::nullopt;
  p.start = start;
  p.zombie = state == 'Z';
  return p;
}

std::vector<Proc> list_processes() {
  std::vector<Proc> procs;
  DIR* dir = ::opendir("/proc");  // O_CLOEXEC: glibc opens folders close-on-exec
  if (!dir) return procs;
  while (const dirent* d = ::readdir(dir)) {
    char* end = nullptr;
    const long pid = std::strtol(d->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    if (auto p = read_stat(static_cast<pid_t>(pid))) procs.push_back(*p);
  }
  ::closedir(dir);
  return procs;
}

bool is_spared(pid_t pid, pid_t except) {
  if (pid == except) return false;
  auto& s = spared();
  std::lock_guard lock(s.mutex);
  return std::ranges::find(s.pids, pid) != s.pids.end();
}

// Our children that came from the tree, and every process below them.
struct Tree {
  std::vector<pid_t> roots;
  std::vector<Proc> all;
};

Tree find_tree(pid_t child, std::uint64_t keeper_start) {
  const pid_t self = ::getpid();
  const pid_t group = ::getpgrp();
  const auto procs = list_processes();
  Tree tree;
  for (const auto& p : procs) {
    if (p.ppid != self || p.group == group || p.start < keeper_start || is_spared(p.pid, child)) continue;
    tree.roots.push_back(p.pid);
    tree.all.push_back(p);
  }
  for (std::size_t i = 0; i < tree.all.size(); ++i) {
    const pid_t parent = tree.all[i].pid;
    for (const auto& p : procs)
      if (p.ppid == parent) tree.all.push_back(p);
  }
  return tree;
}

}  // namespace

ExitStatus exit_status(int code, int status) {
  ExitStatus s;
  switch (code) {
    case CLD_EXITED:
      s.value = status;
      break;
    case CLD_DUMPED:
      s.core_dumped = true;
      [[fallthrough]];
    default:
      s.signaled = true;
      s.value = status;
      break;
  }
  return s;
}

void spare(pid_t pid) {
  auto& s = spared();
  std::lock_guard lock(s.mutex);
  s.pids.push_back(pid);
}

void forget(pid_t pid) {
  auto& s = spared();
  std::lock_guard lock(s.mutex);
  if (auto at = std::ranges::find(s.pids, pid); at != s.pids.end()) s.pids.erase(at);
}

std::uint64_t start_time(pid_t pid) {
  const auto p = read_stat(pid);
  return p ? p->start : 0;
}

std::optional<ExitStatus> end_orphaned_tree(pid_t keeper, pid_t child, std::uint64_t keeper_start) {
  if (keeper > 0) {
    // Once the keeper is reaped, every child it had is ours: the kernel hands them over
    // before the keeper becomes a zombie.
    int ignored;
    while (::waitpid(keeper, &ignored, 0) < 0 && errno == EINTR) {
    }
    forget(keeper);
  }
  std::optional<ExitStatus> status;
  for (int round = 0;; ++round) {
    const Tree tree = find_tree(child, keeper_start);
    if (tree.all.empty()) break;
    // What forks meanwhile is found in the next round: its parent dies, so it comes to us.
    for (const auto& p : tree.all)
      if (!p.zombie) ::kill(p.pid, SIGKILL);
    for (pid_t pid : tree.roots) {
      siginfo_t info{};
      if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG) != 0 || info.si_pid != pid) continue;
      if (pid == child) status = exit_status(info.si_code, info.si_status);
    }
    const timespec pause{0, std::min(1L << std::min(round, 6), 50L) * 1'000'000L};
    ::nanosleep(&pause, nullptr);
  }
  forget(child);
  return status;
}

}  // namespace platform::process::detail
