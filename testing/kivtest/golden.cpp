/*
 * Compares a test's output byte for byte with a file in the source tree and shows a line diff when
 * they differ. With KIV_UPDATE_GOLDEN set to 1, expectGolden() writes the output to the file and
 * returns without comparing. The diff comes from a longest common subsequence table over lines,
 * walked into tagged rows and then printed with long unchanged stretches shortened.
 */
#include "kivtest/golden.h"
#include "kivtest/paths.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include <gtest/gtest.h>

namespace kiv::kivtest {

namespace {

// The views point into the argument, which must outlive them. Each line keeps its line feed, so
// "a" with and without one compare as different; empty text gives no lines.
std::vector<std::string_view> splitLines(std::string_view s) {
  std::vector<std::string_view> lines;
  while (!s.empty()) {
    std::size_t nl = s.find('\n');
    if (nl == std::string_view::npos) {
      lines.push_back(s);
      break;
    }
    lines.push_back(s.substr(0, nl + 1));
    s.remove_prefix(nl + 1);
  }
  return lines;
}

// Shows a line, marking a missing final line feed so that difference is visible.
std::string show(std::string_view line) {
  if (!line.empty() && line.back() == '\n') return std::string(line);
  return std::string(line) + "\n\\ no newline at end\n";
}

}  // namespace

std::string lineDiff(std::string_view expected, std::string_view actual) {
  auto a = splitLines(expected);
  auto b = splitLines(actual);
  const std::size_t n = a.size(), m = b.size();
  // Longest common subsequence table; golden files are small.
  std::vector<std::vector<std::size_t>> lcs(n + 1, std::vector<std::size_t>(m + 1, 0));
  // Filled from the end, so that lcs[i][j] is the number of lines shared by a from i on and b from
  // j on. The extra row and column of zeros stand for an exhausted side.
  for (std::size_t i = n; i-- > 0;)
    for (std::size_t j = m; j-- > 0;)
      lcs[i][j] = a[i] == b[j] ? lcs[i + 1][j + 1] + 1 : std::max(lcs[i + 1][j], lcs[i][j + 1]);

  struct Row {
    char tag;
    std::string_view line;
  };
  std::vector<Row> rows;
  std::size_t i = 0, j = 0;
  // For golden lines a, b and actual lines a, c, the a is kept; then both neighbours in the table
  // are 0, and the tie goes to the removal, giving "- b" before "+ c".
  while (i < n || j < m) {
    if (i < n && j < m && a[i] == b[j]) {
      rows.push_back({' ', a[i++]});
      ++j;
    } else if (i < n && (j == m || lcs[i + 1][j] >= lcs[i][j + 1])) {
      rows.push_back({'-', a[i++]});  // removals before additions, as diff -u shows them
    } else {
      rows.push_back({'+', b[j++]});
    }
  }

  std::string out;
  for (std::size_t k = 0; k < rows.size();) {
    if (rows[k].tag != ' ') {
      out += rows[k].tag;
      out += ' ';
      out += show(rows[k].line);
      ++k;
      continue;
    }
    std::size_t end = k;
    while (end < rows.size() && rows[end].tag == ' ') ++end;
    // Runs of up to six unchanged lines print in full. In a run of ten, rows 0 to 2 print, the
    // marker comes at row 3, and r jumps to 7 for the last three.
    for (std::size_t r = k; r < end; ++r) {
      if (end - k > 6 && r == k + 3) {
        out += "  ...\n";
        r = end - 3;
      }
      out += "  ";
      out += show(rows[r].line);
    }
    k = end;
  }
  return out;
}

void expectGolden(std::string_view actual, const std::string& relativePath) {
  const std::filesystem::path file = std::filesystem::path(KIV_SOURCE_DIR) / relativePath;
  const char* update = std::getenv("KIV_UPDATE_GOLDEN");
  if (update != nullptr && std::string_view(update) == "1") {
    std::error_code ec;
    std::filesystem::create_directories(file.parent_path(), ec);
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(actual.data(), static_cast<std::streamsize>(actual.size()));
    // Closing flushes the buffer, so the check below also catches a write that fails only then. A
    // directory that could not be created shows up there too, as ec is not looked at.
    out.close();
    if (!out) ADD_FAILURE() << "cannot write golden file " << file.string();
    return;
  }
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    ADD_FAILURE() << "golden file " << file.string()
                  << " is missing; run the test with KIV_UPDATE_GOLDEN=1 to create it";
    return;
  }
  std::ostringstream s;
  s << in.rdbuf();
  const std::string expected = s.str();
  if (expected == actual) return;
  ADD_FAILURE() << "output differs from golden file " << relativePath
                << " (- golden, + actual; KIV_UPDATE_GOLDEN=1 rewrites it):\n"
                << lineDiff(expected, actual);
}

}  // namespace kiv::kivtest
