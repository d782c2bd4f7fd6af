// kiv-ppk: the post-quantum preshared key command and service. Reads no environment.
#include <string>
#include <vector>

#include "ppk/command.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  return kiv::ppk::commandMain(args);
}
