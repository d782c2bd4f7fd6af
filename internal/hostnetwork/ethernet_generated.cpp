// Saving a generated Ethernet profile before VRF membership.
#include "hostnetwork/ethernet_generated.h"

#include "hostnetwork/routing_membership.h"
#include "hostnetwork/server.h"

namespace kiv::hostnetwork {

using platform::Context;
using platform::fail;
using platform::Status;

Status membershipPrepareGenerated(Server& server, const Context& ctx, const std::string& interface,
                                  const std::string& uuid, const std::vector<std::string>& policy) {
  auto flags = membershipFlags(server, ctx, uuid);
  if (!flags) return std::unexpected(flags.error());
  // Flags 0 mean the profile is already saved, so nothing is changed and the policy is not looked
  // at.
  if (*flags == 0) return {};
  constexpr std::uint32_t both = kProfileUnsaved | kProfileGenerated;
  // Of the values below 16, the ones with both bits pass: 3, 7, 11 and 15. So 1 is refused for
  // lacking the generated bit and 19 for its unknown bit 16. The size is compared before policy[0]
  // and policy[1] are read.
  if ((*flags & both) != both || *flags >= 16 || policy.size() != membershipPolicyKeys().size() ||
      policy[0] != "802-3-ethernet" || policy[1] != interface)
    return fail("preserved membership requires a saved unmodified NetworkManager profile");
  if (*flags & kProfileExternal) {
    // A profile NetworkManager made up from what it found on the link: saving
    // it would freeze addresses that no one configured.
    auto r = server.command(ctx, "/usr/sbin/ip", {"-j", "address", "show", "dev", interface});
    if (r.error) return std::unexpected(*r.error);
    auto listing = membershipAddressListing(r.output);
    // Exactly one record with this name is accepted, so another link's addresses cannot decide.
    if (!listing || listing->size() != 1 || listing->front().name != interface)
      return fail("new Ethernet address observation unavailable");
    for (const auto& a : listing->front().addresses) {
      if (a.scope == "global")
        return fail("save the existing addressed Ethernet configuration before assigning its VRF");
    }
  }
  // The name is the one policy[1] already holds, so this saves the profile without altering its
  // policy.
  auto saved = server.nm(ctx, {"connection", "modify", "uuid", uuid, "connection.interface-name", interface});
  if (saved.error) return fail("could not save the new Ethernet profile; refresh before retrying");
  KIV_TRY(membershipSaved(server, ctx, uuid));
  // The profile is already saved here; a mismatch stops the caller but does not undo that.
  auto again = membershipPolicy(server, ctx, uuid);
  if (!again || *again != policy)
    return fail("Ethernet policy changed while saving its new profile; inspect before retrying");
  return {};
}

}  // namespace kiv::hostnetwork
