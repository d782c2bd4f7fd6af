// The VRF an interface is observed in, walked up its chain of masters: for one
// link, and for every link of one listing.
#include <set>

#include "hostnetwork/patterns.h"
#include "hostnetwork/server.h"

namespace kiv::hostnetwork {

namespace json = platform::json;
using namespace std::chrono_literals;

namespace {

constexpr char kIP[] = "/usr/sbin/ip";
constexpr auto kListingDeadline = 5s;

}  // namespace

platform::Result<std::string> linkVRF(const routingLinkMap& links, const routingLink& link) {
  std::set<std::string, std::less<>> visited{link.name};
  const routingLink* at = &link;
  while (!at->master.empty()) {
    auto master = links.find(at->master);
    if (master == links.end()) return platform::fail(std::string(errMembershipGap.name), errMembershipGap);
    if (visited.contains(master->first))
      return platform::fail(std::string(errMembershipLoop.name), errMembershipLoop);
    if (master->second.kind == "vrf") return master->first;
    visited.insert(master->first);
    at = &master->second;
  }
  return std::string();
}

std::optional<std::map<std::string, std::string>> Server::observedInterfaceVRFs(
    const platform::Context& ctx, std::span<routingLinkMap* const> fill) {
  auto out = inspectCommand(ctx.withTimeout(kListingDeadline), kIP, {"-N", "-d", "-j", "link", "show"});
  if (!out) return std::nullopt;
  // The decoder keeps one link per name; a listing that names one twice is not
  // trusted for a walk by name.
  auto listing = json::parse(*out);
  if (!listing || !listing->is_array()) return std::nullopt;
  auto links = decodeRoutingLinks(*out);
  if (!links || links->size() != listing->size()) return std::nullopt;
  for (const auto& [name, link] : *links)
    if (!interfacePattern().matches(name)) return std::nullopt;
  for (routingLinkMap* m : fill)
    if (m) *m = *links;

  std::map<std::string, std::string> vrfs;
  for (const auto& [name, link] : *links)
    if (auto vrf = linkVRF(*links, link)) vrfs[name] = std::move(*vrf);
  return vrfs;
}

}  // namespace kiv::hostnetwork
