// Stands in for pkexec in the self-update tests. Works in $TQ_FAKE_PKEXEC_DIR: writes its
// arguments to argv (one a line), a copy of the last argument's file to package, the mode of
// that file's folder to folder-mode, and, when probe-port names a TCP port, whether it still
// answers (listening or stopped) to probe. Exits with the code in exit-code (default 0), or,
// when run is there, runs the command as pkexec does once permission is given.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace fs = std::filesystem;

namespace {

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool answers(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(static_cast<std::uint16_t>(port));
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  const char* dir_env = std::getenv("TQ_FAKE_PKEXEC_DIR");
  if (!dir_env) return 90;
  const fs::path dir = dir_env;
  {
    std::ofstream args(dir / "argv");  // closed before a run replaces this process
    for (int i = 1; i < argc; ++i) args << argv[i] << "\n";
  }
  if (argc > 1) {
    const fs::path package = argv[argc - 1];
    std::ofstream(dir / "package", std::ios::binary) << read(package);
    struct stat st{};
    if (::stat(package.parent_path().c_str(), &st) == 0)
      std::ofstream(dir / "folder-mode") << std::oct << (st.st_mode & 07777);
  }
  if (fs::exists(dir / "probe-port"))
    std::ofstream(dir / "probe") << (answers(std::stoi(read(dir / "probe-port"))) ? "listening" : "stopped");
  if (fs::exists(dir / "run")) {
    // As root (the caller is root already), in pkexec's own small environment; a program
    // named without a full path or not executable is pkexec's 127.
    if (argc < 2 || argv[1][0] != '/' || ::access(argv[1], X_OK) != 0) return 127;
    const std::string uid = "PKEXEC_UID=" + std::to_string(::getuid());
    const char* env[] = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin",
                         "HOME=/root",
                         "USER=root",
                         "LOGNAME=root",
                         "SHELL=/bin/sh",
                         uid.c_str(),
                         nullptr};
    ::execve(argv[1], argv + 1, const_cast<char* const*>(env));
    return 127;
  }
  return fs::exists(dir / "exit-code") ? std::stoi(read(dir / "exit-code")) : 0;
}
