// The "new version" that the self-update test installs: writes the arguments it was started
// with, one a line, to $TQ_UPDATE_STUB_RECORD and exits.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

int main(int argc, char** argv) {
  const char* record = std::getenv("TQ_UPDATE_STUB_RECORD");
  if (!record) return 90;
  {
    std::ofstream out(std::string(record) + ".part");
    for (int i = 0; i < argc; ++i) out << argv[i] << "\n";
  }
  // Appears whole or not at all, so the test never reads half of it.
  std::rename((std::string(record) + ".part").c_str(), record);
  return 0;
}
