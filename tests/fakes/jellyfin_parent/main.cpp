// A parent for the Jellyfin child-process tests: starts the server program through
// jellyfin::process::start, prints the child's pid on standard output, and waits to be
// killed. Arguments: the server executable, its web folder, the Jellyfin base folder.
#include <unistd.h>

#include <cstdio>
#include <thread>

#include <boost/asio.hpp>

#include "jellyfin/process/process.h"

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  jellyfin::installer::Installed installed{"12.1", "8.1.3-1", argv[1], argv[2], std::nullopt};
  auto dirs = paths::JellyfinDirs::make(argv[3]);
  auto process = jellyfin::process::start(io.get_executor(), installed, dirs);
  if (!process) {
    std::printf("error %s\n", process.error().c_str());
    return 1;
  }
  std::printf("child %u\n", process->pid());
  std::fflush(stdout);
  for (;;) pause();
}
