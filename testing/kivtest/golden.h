#pragma once
// Golden files: expected output kept in the source tree beside the tests.
// KIV_UPDATE_GOLDEN=1 in the environment rewrites them from the actual output.

#include <string>
#include <string_view>

namespace kiv::kivtest {

// Compares `actual` with the file at `relativePath` below the source tree
// (for example "internal/hostnetwork/testdata/bird.conf"). A mismatch or a
// missing file is a test failure that shows a line diff (expected "-", actual "+").
void expectGolden(std::string_view actual, const std::string& relativePath);

// The line diff shown on a mismatch (exposed for tests): unchanged lines with
// "  ", removed with "- ", added with "+ ", runs of unchanged lines longer than
// six shortened to their first and last three around a "  ..." line.
std::string lineDiff(std::string_view expected, std::string_view actual);

}  // namespace kiv::kivtest
