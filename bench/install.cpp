// The Jellyfin installation pipeline (download with size guard and SHA-256, xz decode, tar
// extraction, the install job and its clean-up) against `curl -s -o` followed by
// `tar -xJf` on the same archive from the same loopback server, measured in the same run.
//
// The archive is generated once into <build>/bench/install-cache: about 150 MB of tar.xz,
// compressed in 16 MiB blocks so the decoder can work on several at once. Its files are
// made of 4 KiB pieces: half uniform random bytes, three tenths random bytes over a 32
// letter alphabet, one fifth copies of an earlier piece. Nothing is stored uncompressed by
// xz, so the decoder works through every byte, as it does on the real server archive.
//
// Usage: bench_install [rounds]   (default 5; the runs alternate, medians are compared)
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <fmt/format.h>

#include "jellyfin/installer/installer.h"
#include "lib/runtime.h"

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace installer = jellyfin::installer;
using namespace std::chrono;
using Clock = steady_clock;

namespace {

// Bump when the generated content changes, so an old cache is rebuilt.
constexpr const char* kCacheStamp = "install-archive v2";

// Ends the process with _Exit from wherever it is called, so no destructor runs and nothing waits
// for the server's or the runtime's threads.
void die(const std::string& what) {
  std::fprintf(stderr, "bench_install: %s\n", what.c_str());
  std::_Exit(1);
}

void shell(const std::string& command) {
  if (std::system(command.c_str()) != 0) die("command failed: " + command);
}

// Makes a path one word for the shell. A quote inside it closes the string, adds an escaped quote
// and opens the string again: a'b becomes 'a'\''b'.
std::string quote(const fs::path& p) {
  std::string out = "'";
  for (char c : p.string()) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

// ---- the archive ---------------------------------------------------------------------

struct Xoshiro {
  // Must not be zero in all four words, since the steps in next() would then yield zero for ever;
  // the constructor's mixing spreads even a small seed over them.
  std::uint64_t s[4];
  // Neighbouring seeds such as 1 and 2 start from unrelated states, which lets ensure_archive
  // simply count seeds upwards.
  explicit Xoshiro(std::uint64_t seed) {
    for (auto& v : s) {  // splitmix64
      seed += 0x9e3779b97f4a7c15ull;
      std::uint64_t z = seed;
      z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
      z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
      v = z ^ (z >> 31);
    }
  }
  // k must lie between 1 and 63: with 0 the right shift would be by 64 bits, which is undefined.
  static std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
  // One step of xoshiro256**. The result and t are taken from the old state, and the updates after
  // them build on each other from left to right, so their order is part of the generator.
  std::uint64_t next() {
    const std::uint64_t result = rotl(s[1] * 5, 7) * 9;
    const std::uint64_t t = s[1] << 17;
    s[2] ^= s[0], s[3] ^= s[1], s[1] ^= s[2], s[0] ^= s[3], s[2] ^= t, s[3] = rotl(s[3], 45);
    return result;
  }
};

// Both the unit in which write_file picks a kind of content and the grid its copies are aligned
// to.
constexpr std::size_t kPiece = 4096;

// Builds the whole file in memory, because later pieces copy from earlier ones. The bytes depend
// on size and seed alone, so a rebuilt cache holds the same content.
void write_file(const fs::path& path, std::size_t size, std::uint64_t seed) {
  Xoshiro rng(seed);
  std::vector<unsigned char> data(size);
  for (std::size_t at = 0; at < size; at += kPiece) {
    // The last piece may be short: a size of 5001 gives one piece of 4096 bytes and one of 905.
    const std::size_t n = std::min(kPiece, size - at);
    const auto kind = rng.next() % 10;
    unsigned char* out = data.data() + at;
    if (kind < 5) {
      // Eight bytes per draw, with the last copy cut to what is left: a piece of 905 bytes ends
      // with a copy of one byte.
      for (std::size_t i = 0; i < n; i += 8) {
        const std::uint64_t r = rng.next();
        std::memcpy(out + i, &r, std::min<std::size_t>(8, n - i));
      }
    } else if (kind < 8 || at < kPiece) {
      // The first piece also lands here when a copy was drawn, as nothing precedes it yet. Each
      // byte carries five random bits, so entropy coding can shrink it where uniform bytes would
      // not shrink.
      for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<unsigned char>('A' + (rng.next() & 31));
    } else {
      // A copy from at most 4 MiB back, well inside the 8 MiB dictionary.
      const std::size_t back = std::min<std::size_t>(at / kPiece, 1024);
      // back is at least 1 here because at is at least one piece. With at = 8192, back is 2 and
      // the source starts at 4096 or 0. It ends at or before at, so the memcpy ranges never
      // overlap.
      const std::size_t from = at - (1 + rng.next() % back) * kPiece;
      std::memcpy(out, data.data() + from, n);
    }
  }
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  if (!f) die("cannot write " + path.string());
}

// A tree shaped like the server archive: the executable, the web client's many small
// files and a dozen large libraries.
fs::path ensure_archive(const fs::path& cache) {
  const fs::path archive = cache / "server.tar.xz";
  const fs::path stamp = cache / "stamp";
  {
    // The cache counts only when the stamp matches and the archive is there; either one missing
    // leads to a full rebuild.
    std::ifstream in(stamp);
    std::string line;
    if (in && std::getline(in, line) && line == kCacheStamp && fs::exists(archive)) return archive;
  }
  std::printf("generating the archive in %s (once)...\n", cache.c_str());
  const auto started = Clock::now();
  // Takes the old stamp away before any new content is written, so a generation that breaks off is
  // not taken for a finished one next time.
  fs::remove_all(cache);
  const fs::path src = cache / "src";
  const fs::path top = src / "jellyfin";
  fs::create_directories(top / "jellyfin-web" / "assets");
  {
    std::ofstream exe(top / "jellyfin");
    exe << "#!/bin/sh\nexit 0\n";
  }
  // Mode 0744, which tar records in the archive. The stub script is the file both runs look for
  // after unpacking.
  fs::permissions(top / "jellyfin", fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  std::ofstream(top / "jellyfin-web" / "index.html") << "<!doctype html><html><body>jellyfin-web</body></html>\n";
  // Goes up with each file, so no two share a random stream: the small files take 1 to 400, the
  // libraries 401 to 412.
  std::uint64_t seed = 1;
  // Sizes run from 2048 to at most 32047 bytes in a scattered but fixed order; i = 4 gives 2048 +
  // 31676 % 30000 = 3724.
  for (int i = 0; i < 400; ++i)
    write_file(top / "jellyfin-web" / "assets" / fmt::format("chunk-{:03}.js", i), 2048 + (i * 7919) % 30000, seed++);
  // The i * 977 added below keeps every library but the first from being a whole number of pieces;
  // the second is 28 MiB and 977 bytes.
  const std::size_t large[] = {34, 28, 23, 20, 17, 15, 13, 12, 10, 8, 5, 3};  // MiB, 188 in all
  for (std::size_t i = 0; i < std::size(large); ++i)
    write_file(top / fmt::format("Jellyfin.Library{:02}.dll", i), large[i] * 1024 * 1024 + i * 977, seed++);
  // The output goes to a temporary name and is renamed once the command has succeeded. With -C the
  // entries start at jellyfin/, the path run_baseline checks.
  shell(fmt::format("tar -C {} -cf - jellyfin | xz -T0 -6 --block-size=16MiB -c > {}", quote(src),
                    quote(cache / "server.tar.xz.tmp")));
  fs::rename(cache / "server.tar.xz.tmp", archive);
  fs::remove_all(src);
  // Written last, since it vouches for everything before it.
  std::ofstream(stamp) << kCacheStamp << "\n";
  std::printf("generated %.1f MB in %.0f s\n", static_cast<double>(fs::file_size(archive)) / 1e6,
              duration<double>(Clock::now() - started).count());
  return archive;
}

// ---- the server ----------------------------------------------------------------------

// Serves one file at /server.tar.xz over HTTP/1.1 on loopback with sendfile, one thread per
// connection, one request per connection.
class FileServer {
 public:
  // Has the port known and the socket listening before the constructor returns, so url() can be
  // used at once and an early connection waits in the backlog.
  explicit FileServer(fs::path file) : file_(std::move(file)), size_(fs::file_size(file_)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // sin_port stays zero, so the kernel picks a free port; getsockname reads it back below.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 16) != 0)
      die("cannot listen on loopback");
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, because accept_loop uses the listening socket straight away.
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  // The order matters. The flag is set before shutdown wakes the blocked accept4; the socket is
  // closed only after the acceptor has ended, so its number cannot be reused under it; and with
  // the acceptor gone, threads_ no longer grows while it is joined.
  ~FileServer() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    ::close(listener_);
    for (auto& t : threads_) t.join();
  }
  std::string url() const { return fmt::format("http://127.0.0.1:{}/server.tar.xz", port_); }

 private:
  void accept_loop() {
    for (;;) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      // A connection accepted just as the server stops is closed unanswered instead of getting a
      // thread.
      if (fd < 0 || stopping_) {
        if (fd >= 0) ::close(fd);
        return;
      }
      std::lock_guard lock(mutex_);
      threads_.emplace_back([this, fd] { serve(fd); });
    }
  }
  void serve(int fd) {
    std::string request;
    char buffer[4096];
    // The request may arrive in several parts, so reading goes on until the blank line that ends
    // the headers. A client that leaves earlier gets no answer.
    while (request.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) return (void)::close(fd);
      request.append(buffer, static_cast<std::size_t>(n));
    }
    // The space after the path makes the match exact: /server.tar.xz2 gets the 404.
    const bool found = request.starts_with("GET /server.tar.xz ");
    const std::string head =
        found ? fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\nContent-Type: application/x-xz\r\n"
                            "Connection: close\r\n\r\n",
                            size_)
              : std::string("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    // MSG_NOSIGNAL turns a client that has gone into an error return; otherwise SIGPIPE would end
    // the benchmark.
    if (::send(fd, head.data(), head.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(head.size()) && found) {
      const int in = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC);
      off_t offset = 0;
      // sendfile may send less than asked and moves offset on by what it sent, so each turn asks
      // for the remainder.
      while (in >= 0 && offset < static_cast<off_t>(size_))
        if (::sendfile(fd, in, &offset, size_ - static_cast<std::size_t>(offset)) <= 0) break;
      if (in >= 0) ::close(in);
    }
    ::shutdown(fd, SHUT_WR);
    // Waits for the client to close its side. Closing with unread input could reset the connection
    // and cost the client the end of the body.
    while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
    }
    ::close(fd);
  }

  fs::path file_;
  // Must stay declared after file_: members are initialised in this order, and the size is asked
  // of file_ once the path has been moved into it.
  std::uint64_t size_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  // Keeps finished threads too; they are joined in the destructor.
  std::list<std::thread> threads_;
  std::thread acceptor_;
};

// ---- the runs ------------------------------------------------------------------------

struct Timing {
  double first = 0;   // download (pipeline: with the digest) / curl
  double second = 0;  // unpacking and the install job / tar
  double total() const { return first + second; }
};

// Installs into base from a manifest with a single platform, "bench", that points at the loopback
// archive. The "extract" progress report splits the time: started at 0 s, reported at 4 s and
// finished at 10 s gives 4 and 6.
Timing run_pipeline(lib::Runtime& runtime, const installer::Artifact& artifact, const fs::path& base) {
  installer::Manifest manifest;
  manifest.jellyfin = "12.1";
  manifest.ffmpeg = "8.1.3-1";
  manifest.platforms["bench"] = installer::PlatformEntry{artifact, std::nullopt, std::nullopt};
  installer::InstallOptions options;
  options.manifest = manifest;
  options.platform = "bench";

  // Shared, so that every copy of the callback writes to the slot read here after the install.
  auto extract_at = std::make_shared<std::optional<Clock::time_point>>();
  installer::ProgressFn progress = [extract_at](const jellyfin::JellyfinProgress& p) {
    if (p.stage == "extract") *extract_at = Clock::now();
  };
  const auto started = Clock::now();
  // The coroutine runs on the runtime's executor while this thread blocks in get(), which also
  // rethrows an exception from it. The slot is read only after that.
  auto done = asio::co_spawn(runtime.executor(), installer::install(base, progress, options), asio::use_future);
  auto result = done.get();
  const auto finished = Clock::now();
  if (!result) die("installation failed: " + result.error());
  if (!fs::is_regular_file(result->exe)) die("installation has no executable");
  // Without the report there is no point to split at, and the lines below would read an empty
  // optional.
  if (!*extract_at) die("no extract report");
  return {duration<double>(**extract_at - started).count(), duration<double>(finished - **extract_at).count()};
}

// Creates the output folder before the clock starts, as tar -C needs it to exist, and checks the
// result after the clock has stopped.
Timing run_baseline(const std::string& url, const fs::path& dir) {
  fs::create_directories(dir / "out");
  const auto file = dir / "server.tar.xz";
  const auto started = Clock::now();
  shell(fmt::format("curl -s -o {} {}", quote(file), url));
  const auto downloaded = Clock::now();
  shell(fmt::format("tar -xJf {} -C {}", quote(file), quote(dir / "out")));
  const auto finished = Clock::now();
  if (!fs::is_regular_file(dir / "out" / "jellyfin" / "jellyfin")) die("tar left no executable");
  return {duration<double>(downloaded - started).count(), duration<double>(finished - downloaded).count()};
}

// Sorts its own copy, so the caller's order stays. v must not be empty; main ensures this with at
// least one round. {3, 1, 2, 10} gives (2 + 3) / 2 = 2.5.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const auto n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The block count from `xz --robot --list`: its "totals" line, third field.
std::string xz_blocks(const fs::path& archive) {
  std::FILE* p = ::popen(fmt::format("xz --robot --list {}", quote(archive)).c_str(), "r");
  if (!p) return "?";
  std::string blocks = "?";
  char line[512];
  while (std::fgets(line, sizeof line, p)) {
    std::string_view l(line);
    if (!l.starts_with("totals\t")) continue;
    l.remove_prefix(7);
    // Drops the second field: "1\t13\t..." becomes "13\t...". With no tab, npos + 1 wraps to 0 and
    // nothing is removed.
    l.remove_prefix(std::min(l.size(), l.find('\t') + 1));
    blocks = std::string(l.substr(0, l.find('\t')));
  }
  ::pclose(p);
  return blocks;
}

// Sits beside the executable, so the archive outlives the run; the temporary folder serves when
// the link cannot be read.
fs::path cache_dir() {
  std::error_code ec;
  const auto exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fs::temp_directory_path() / "tq-bench-install-cache";
  return exe.parent_path() / "bench" / "install-cache";
}

}  // namespace

int main(int argc, char** argv) {
  // Line buffering shows progress through a pipe too, and gets finished lines out before die()
  // could leave with _Exit.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // atoi yields 0 for text that is no number, so "abc" and "0" both mean one round.
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;

  const fs::path archive = ensure_archive(cache_dir());
  installer::Artifact artifact;
  artifact.size = fs::file_size(archive);
  artifact.format = "tar.xz";
  // Hashed once, outside the timed runs; this is the digest the pipeline is given for its
  // download.
  if (auto digest = installer::file_sha256(archive)) artifact.sha256 = *digest;
  else die("cannot read " + archive.string());
  std::printf("archive: %.1f MB, %s blocks, %s\n", static_cast<double>(artifact.size) / 1e6, xz_blocks(archive).c_str(),
              archive.c_str());

  // Declared before the runtime, so it is destroyed after it. The address is known only now, as
  // the port is chosen at bind.
  FileServer server(archive);
  artifact.url = server.url();
  lib::Runtime runtime;

  const fs::path work = fs::temp_directory_path() / fmt::format("tq-bench-install-{}", ::getpid());
  fs::remove_all(work);
  std::vector<double> ours_first, ours_second, ours_total, base_first, base_second, base_total;
  for (int round = 0; round < rounds; ++round) {
    // Alternate which goes first, and start each run with nothing left to write back.
    for (int k = 0; k < 2; ++k) {
      ::sync();
      // Round 0 runs the pipeline first (0 + 0 is even), round 1 the baseline (1 + 0 is odd).
      if ((round + k) % 2 == 0) {
        const auto t = run_pipeline(runtime, artifact, work / "pipeline");
        ours_first.push_back(t.first), ours_second.push_back(t.second), ours_total.push_back(t.total());
        std::printf("round %d pipeline: %.3f s (download+hash %.3f s, unpack+install %.3f s)\n", round + 1, t.total(),
                    t.first, t.second);
        // Deleted after the timing has ended, so each round installs into an empty place.
        fs::remove_all(work / "pipeline");
      } else {
        const auto t = run_baseline(artifact.url, work / "baseline");
        base_first.push_back(t.first), base_second.push_back(t.second), base_total.push_back(t.total());
        std::printf("round %d baseline: %.3f s (curl %.3f s, tar -xJf %.3f s)\n", round + 1, t.total(), t.first,
                    t.second);
        fs::remove_all(work / "baseline");
      }
    }
  }
  fs::remove_all(work);
  runtime.stop();

  // Each median is taken on its own, so the parts printed need not add up to the total: parts {1,
  // 2, 3} and {3, 1, 1} have medians 2 and 1, but their totals {4, 3, 4} have median 4.
  const double ours = median(ours_total), base = median(base_total);
  std::printf("median pipeline: %.3f s (download+hash %.3f s, unpack+install %.3f s)\n", ours, median(ours_first),
              median(ours_second));
  std::printf("median baseline: %.3f s (curl %.3f s, tar -xJf %.3f s)\n", base, median(base_first),
              median(base_second));
  // Below 1 the pipeline is faster: 9 s against 12 s prints 0.750. The exit status does not depend
  // on it.
  std::printf("ratio pipeline/baseline %.3f (target <= 1.0)\n", ours / base);
  return 0;
}
