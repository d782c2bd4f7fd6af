// Fuzz target of the management host names file, read through the trusted read
// from a root-owned private file (run it inside kiv-sandbox). Names that
// are read pass the name rules again as a list.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <vector>

#include "kivtest/tempdir.h"
#include "managementhosts/hosts.h"

namespace m = kiv::managementhosts;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static kiv::kivtest::TempTree* tree = new kiv::kivtest::TempTree();
  const std::string path =
      tree->write("management-hostnames.json",
                  std::string_view(reinterpret_cast<const char*>(data), size), 0600);
  auto names = m::Read(path);
  if (!names) return 0;
  check(names->size() <= 8);
  check(m::Validate(std::optional<std::vector<std::string>>(*names)).has_value());
  return 0;
}
