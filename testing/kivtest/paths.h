#pragma once
// Where a test finds the checkout it was built from: the source tree (stand-ins,
// test data, golden files) and the programs the build made. Only paths.cpp
// knows the folders, so every other object stays the same in any clone and the
// compiler cache serves it there too.

#include <string_view>

namespace kiv::kivtest {

// The source tree's root, absolute.
const char* sourceRoot();

// The absolute path of `relative`, a path below the build tree's root (the
// build system gives programs so: "cmd/kiv-network/kiv-network"). The string
// lives as long as the process.
const char* builtFile(std::string_view relative);

}  // namespace kiv::kivtest
