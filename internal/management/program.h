#pragma once
// The kiv-api program: the command line, the start from the environment, the
// listener, serving and the stop on SIGINT or SIGTERM.

#include "management/settings.h"

namespace kiv::management {

// Runs the program and returns its exit status: 0 after check-state or a stop
// signal, 1 after a start or serving failure (logged first), 2 for a command line
// that does not parse.
int Main(int argc, char** argv, const Environment& env = processEnv);

}  // namespace kiv::management
