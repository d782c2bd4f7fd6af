#pragma once
// /api/routing/bgp-keys: the BGP keychains, listed and edited through
// kiv-network. No answer that names a secret or a password is passed on.

#include "management/routes.h"
#include "platform/json.h"

namespace kiv::management {

inline constexpr std::size_t kBGPKeyAnswerLimit = 131072;

// Whether an object at any depth has a member called "secret" or "password" in
// any letter case (Unicode simple case folding, so "ſecret" too).
bool containsSecretField(const platform::json::Value& v);

bool bgpKeysRoute(Server& s, http::Request& r, http::Response& w, currentSession& cur);

}  // namespace kiv::management
