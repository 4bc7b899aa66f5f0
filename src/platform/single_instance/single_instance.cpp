/*
 * Lets the first launch in a folder become the running copy and makes later launches pass their
 * arguments to it. acquire prepares the folder and tries the file lock; the winner binds the
 * socket and starts a listener thread, while a loser goes through hand_over and gets back text to
 * print. Both sides talk over one connection per launch: the request ends when the sender shuts
 * down its writing half, the reply when the listener closes. The lock alone decides who runs, so
 * the socket is replaced or removed only while holding it.
 */
#include "platform/single_instance/single_instance.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "util/os_error.h"
#include "util/thread_name.h"

namespace platform::single_instance {

namespace {

constexpr std::size_t kMaxMessage = 64 * 1024;

// Call this straight after the failing system call, before another one can replace the error.
std::string os_text(const std::string& what, const std::filesystem::path& p) {
  return fmt::format("{} {}: {}", what, p.string(), util::last_os_error());
}

// The folder must be a real directory of ours that nobody else can enter: the socket in
// it accepts "show the window" from whoever can reach it.
std::expected<void, std::string> prepare_folder(const std::filesystem::path& folder) {
  // An existing entry is accepted here because the checks below decide whether it is usable. Only
  // the last path component is created, so a missing parent is an error.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(os_text("create", folder));
  struct stat st {};
  // lstat looks at a symbolic link itself, so a link to a directory fails the next check instead
  // of being followed.
  if (::lstat(folder.c_str(), &st) != 0) return std::unexpected(os_text("inspect", folder));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(fmt::format("{} is not a folder", folder.string()));
  if (st.st_uid != ::geteuid()) return std::unexpected(fmt::format("{} belongs to another user", folder.string()));
  // A folder of ours with wider rights, such as 0755, is narrowed to 0700 rather than refused.
  if ((st.st_mode & 0777) != 0700 && ::chmod(folder.c_str(), 0700) != 0)
    return std::unexpected(os_text("chmod", folder));
  return {};
}

bool fill_address(const std::filesystem::path& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  const std::string s = path.string();
  // The strict limit keeps one byte for the final NUL, already set by the memset: with the
  // 108-byte sun_path of Linux, 107 bytes fit and 108 are refused.
  if (s.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, s.data(), s.size());
  return true;
}

bool wait_fd(int fd, short events, int timeout_ms) {
  pollfd p{fd, events, 0};
  int r;
  do r = ::poll(&p, 1, timeout_ms);
  while (r < 0 && errno == EINTR);
  // Timeout and poll failure both give false. A hang-up counts as ready, so the following recv
  // reports the end of the stream.
  return r > 0;
}

// One message: the working folder, then each argument, each ended by a NUL byte.
std::string encode(const std::vector<std::string>& args, const std::string& cwd) {
  std::string out = cwd;
  out.push_back('\0');
  for (const auto& a : args) {
    out += a;
    out.push_back('\0');
  }
  return out;
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a vanished peer into an error return; otherwise SIGPIPE could end the
    // process.
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    // send may take only part of the data, so the loop continues with the rest.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads until the peer closes its side, within a limit of size and time.
std::optional<std::string> read_all(int fd, int timeout_ms) {
  std::string out;
  char buf[4096];
  for (;;) {
    if (!wait_fd(fd, POLLIN, timeout_ms)) return std::nullopt;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
    // The limit holds for requests and replies alike: exactly 65536 bytes pass, one more discards
    // the whole message.
    if (out.size() > kMaxMessage) return std::nullopt;
  }
}

// The answer: "ok", then, when the second launch has something to print, a newline and
// that text. A plain "ok" is the same answer older copies gave.
constexpr std::string_view kOk = "ok";

bool socket_path_fits(const std::filesystem::path& path) {
  sockaddr_un addr;
  return path.string().size() < sizeof addr.sun_path;
}

// FNV-1a: stable across builds, so an updated copy finds the same fallback folder.
std::uint64_t path_hash(std::string_view s) {
  std::uint64_t h = 1469598103934665603ull;
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

void serve_one(int conn, const SecondLaunch& on_second_launch) {
  ucred cred{};
  socklen_t len = sizeof cred;
  // The kernel supplies these credentials, so the peer cannot choose them. Another user's
  // connection is dropped without an answer.
  if (::getsockopt(conn, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::geteuid()) return;
  auto message = read_all(conn, 2000);
  if (!message) return;
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i < message->size(); ++i)
    if ((*message)[i] == '\0') {
      // "/home/a\0-v\0\0" gives "/home/a", "-v" and an empty argument. Bytes after the last NUL
      // are ignored.
      parts.push_back(message->substr(start, i - start));
      start = i + 1;
    }
  if (parts.empty()) return;
  std::string cwd = std::move(parts.front());
  parts.erase(parts.begin());
  // This runs on the listener thread, so later launches wait until the callback returns.
  const std::string output = on_second_launch ? on_second_launch(std::move(parts), std::move(cwd)) : std::string();
  std::string reply(kOk);
  if (!output.empty()) reply += "\n" + output;
  write_all(conn, reply);
}

// Sends the launch to the running copy; the text it asks this launch to print.
std::expected<std::string, std::string> hand_over(const std::filesystem::path& socket_path,
                                                  const std::vector<std::string>& args, const std::string& cwd) {
  sockaddr_un addr;
  if (!fill_address(socket_path, addr)) return std::unexpected(fmt::format("{}: path too long", socket_path.string()));
  // The running copy takes the lock a moment before it listens: give it that moment.
  std::string last_error;
  for (int attempt = 0; attempt < 50; ++attempt) {
    // Each attempt needs a new socket, since one whose connect failed cannot be portably reused.
    // Fifty attempts with 100 ms pauses give the running copy about five seconds.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(os_text("socket", socket_path));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      // serve_one reads until end of stream, so without this shutdown it would wait for more input
      // and time out.
      const bool sent = write_all(fd, encode(args, cwd)) && ::shutdown(fd, SHUT_WR) == 0;
      // The running copy may first turn Browser access on: allow it a few seconds.
      auto reply = sent ? read_all(fd, 10000) : std::nullopt;
      ::close(fd);
      if (reply && *reply == kOk) return std::string();
      // "ok\nhello" yields "hello"; a reply such as "okay" matches neither form and is an error.
      if (reply && reply->starts_with(std::string(kOk) + "\n")) return reply->substr(kOk.size() + 1);
      // Once connected there is no retry, because the callback may already have run for this
      // launch.
      return std::unexpected("the running copy did not answer");
    }
    // Taken before close, which may change errno.
    last_error = util::last_os_error();
    ::close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return std::unexpected(fmt::format("could not reach the running copy: {}", last_error));
}

}  // namespace

std::filesystem::path default_folder() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  // Only an absolute path counts. An unset, empty or relative value leads to /tmp, where the user
  // id keeps users' folders apart.
  if (runtime && *runtime == '/') return std::filesystem::path(runtime) / "com.tavrelune.quenvale";
  return std::filesystem::path("/tmp") / fmt::format("com.tavrelune.quenvale-{}", ::geteuid());
}

std::filesystem::path socket_path(const std::filesystem::path& folder) {
  auto inside = folder / "instance.sock";
  if (socket_path_fits(inside)) return inside;
  return std::filesystem::path("/tmp") /
         fmt::format("tavrelune-{}-{:016x}", ::geteuid(), path_hash(folder.lexically_normal().string())) /
         "instance.sock";
}

Instance::~Instance() {
  // A byte in the pipe ends the listener's unlimited poll. Descriptors still at -1 were never
  // opened, as after a failed acquire.
  if (wake_[1] >= 0) {
    const char b = 1;
    (void)!::write(wake_[1], &b, 1);
  }
  // The thread uses the descriptors closed below, so it must finish first. Joining also waits for
  // a callback in progress, so the callback must not destroy the instance. The lock goes last:
  // released earlier, a new copy could bind its socket and have it unlinked here.
  if (listener_.joinable()) listener_.join();
  if (listen_fd_ >= 0) {
    ::unlink(socket_path_.c_str());
    ::close(listen_fd_);
  }
  for (int fd : wake_)
    if (fd >= 0) ::close(fd);
  if (lock_fd_ >= 0) ::close(lock_fd_);  // closing the last descriptor releases the lock
}

std::expected<Acquired, std::string> acquire(const std::filesystem::path& folder, const std::vector<std::string>& args,
                                             const std::string& cwd, SecondLaunch on_second_launch) {
  if (auto ready = prepare_folder(folder); !ready) return std::unexpected(ready.error());
  const auto lock_path = folder / "instance.lock";
  const auto socket_path = single_instance::socket_path(folder);
  if (socket_path.parent_path() != folder)
    if (auto ready = prepare_folder(socket_path.parent_path()); !ready) return std::unexpected(ready.error());

  // Owned from the start, so every early return below closes what was opened so far.
  std::unique_ptr<Instance> instance(new Instance());
  Instance& self = *instance;
  // O_CLOEXEC keeps a started program from inheriting the descriptor and holding the lock after
  // this process ends.
  self.lock_fd_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (self.lock_fd_ < 0) return std::unexpected(os_text("open", lock_path));
  // The kernel drops the lock when its holder dies, so a leftover lock file does not block a new
  // launch.
  if (::flock(self.lock_fd_, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) return std::unexpected(os_text("lock", lock_path));
    auto sent = hand_over(socket_path, args, cwd);
    if (!sent) return std::unexpected(sent.error());
    // Destroying our instance here leaves the other copy's lock alone, since that belongs to its
    // own open file.
    return HandedOver{std::move(*sent)};
  }

  sockaddr_un addr;
  if (!fill_address(socket_path, addr)) return std::unexpected(fmt::format("{}: path too long", socket_path.string()));
  ::unlink(socket_path.c_str());  // left behind by a copy that crashed; we hold the lock
  self.listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (self.listen_fd_ < 0) return std::unexpected(os_text("socket", socket_path));
  if (::bind(self.listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    return std::unexpected(os_text("bind", socket_path));
  // Set only after bind succeeds, so the destructor has a socket file to remove from here on.
  self.socket_path_ = socket_path;
  if (::listen(self.listen_fd_, 8) != 0) return std::unexpected(os_text("listen", socket_path));
  if (::pipe2(self.wake_, O_CLOEXEC) != 0) return std::unexpected(os_text("pipe", socket_path));

  // The thread gets copies of the descriptors and owns the callback, so it never touches the
  // Instance itself.
  self.listener_ = std::thread([listen_fd = self.listen_fd_, wake = self.wake_[0], cb = std::move(on_second_launch)] {
    util::name_this_thread();
    for (;;) {
      pollfd p[2] = {{listen_fd, POLLIN, 0}, {wake, POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Checked before the listening socket, so shutdown wins over connections still waiting.
      if (p[1].revents) return;
      if (!(p[0].revents & POLLIN)) continue;
      const int conn = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      serve_one(conn, cb);
      ::close(conn);
    }
  });
  return Acquired(std::move(instance));
}

}  // namespace platform::single_instance
