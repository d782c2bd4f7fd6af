// The VRF each interface is observed in, walked up its chain of masters.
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
  for (const auto& [name, link] : *links) {
    std::set<std::string> visited{name};
    const routingLink* at = &link;
    for (;;) {
      if (at->master.empty()) {
        vrfs[name] = "";
        break;
      }
      auto master = links->find(at->master);
      if (master == links->end() || visited.contains(master->first)) break;
      if (master->second.kind == "vrf") {
        vrfs[name] = master->first;
        break;
      }
      visited.insert(master->first);
      at = &master->second;
    }
  }
  return vrfs;
}

}  // namespace kiv::hostnetwork
