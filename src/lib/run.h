// The process entry: logging, the TLS backend, the runtime, then the application.
#pragma once

namespace lib {

// Runs the program; returns the process exit code.
int run(int argc, char** argv);

// True when an argument (the program path included) is exactly "--minimized".
bool launched_hidden(int argc, char** argv);

}  // namespace lib
