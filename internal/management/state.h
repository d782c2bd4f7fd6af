#pragma once
// The saved state of kiv-api: the local administrators and the configuration draft
// with its revision. Until state.json exists the service holds format 1, no
// administrator, the default draft and revision 0. Loading, saving and the local
// sign-in come with the local identity.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kiv::management {

// One local administrator.
struct credential {
  std::string Username;
  std::string Salt;  // 16 bytes, lower-case hexadecimal
  std::string Hash;  // 32 bytes, lower-case hexadecimal
  std::int64_t Iterations = 0;
};

struct diskState {
  std::int64_t Format = 1;
  std::optional<credential> Admin;  // the bootstrap administrator
  std::vector<credential> Administrators;
  std::string Config;  // the draft as JSON text
  std::int64_t Revision = 0;
};

}  // namespace kiv::management
