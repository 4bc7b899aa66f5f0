// The "new version" that the self-update test installs: writes the arguments it was started
// with, one a line, to $TQ_UPDATE_STUB_RECORD, and what it found at its start to
// $TQ_UPDATE_STUB_RECORD.start: each descriptor it holds beyond the standard three, then
// whether the browser panel's port could be had at once. Then it exits.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {

// Written to `path` whole or not at all, so the test never reads half of it.
void write_whole(const std::string& path, const std::string& text) {
  {
    std::ofstream out(path + ".part");
    out << text;
  }
  std::rename((path + ".part").c_str(), path.c_str());
}

std::string inherited() {
  std::string out;
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return "cannot list descriptors\n";
  const int own = ::dirfd(dir);
  while (dirent* e = ::readdir(dir)) {
    const int fd = std::atoi(e->d_name);
    if (e->d_name[0] == '.' || fd <= 2 || fd == own) continue;
    char target[PATH_MAX] = {};
    const std::string link = std::string("/proc/self/fd/") + e->d_name;
    if (::readlink(link.c_str(), target, sizeof target - 1) < 0) continue;
    out += "inherited " + std::to_string(fd) + " " + target + "\n";
  }
  ::closedir(dir);
  return out;
}

std::string panel_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(8097);
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // As the program binds it: connections the old copy closed may linger in TIME_WAIT.
  const int on = 1;
  if (fd >= 0) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  const bool free = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0;
  if (fd >= 0) ::close(fd);
  return free ? "panel port free\n" : "panel port busy\n";
}

}  // namespace

int main(int argc, char** argv) {
  const char* record = std::getenv("TQ_UPDATE_STUB_RECORD");
  if (!record) return 90;
  const std::string found = inherited() + panel_port();
  std::string args;
  for (int i = 0; i < argc; ++i) args += std::string(argv[i]) + "\n";
  write_whole(std::string(record) + ".start", found);
  write_whole(record, args);
  return 0;
}
