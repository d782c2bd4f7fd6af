#pragma once
// The VRF side of an SSL VPN profile's protection: the nftables ingress guard
// that drops pool-sourced packets arriving anywhere but the profile's TUN and
// VRF devices, its JSON document and the ownership test of a live listing, and
// the host operations: inspect, install and delete the guard, the VRF device's
// zone binding and the forwarding policy's ingress zone.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "hostnetwork/netaddr.h"
#include "hostnetwork/tls.h"
#include "platform/context.h"
#include "platform/error.h"
#include "platform/json.h"

namespace kiv::hostnetwork {

struct Server;

// The ownership marker: the table's comment.
inline constexpr std::string_view kTLSIngressComment = "KIV TLS ingress v1";
// The largest table listing read.
inline constexpr std::size_t kTLSIngressListingLimit = 1048576;

// kiv_tls_ingress for profile 0, else kiv_tls_ingress_<id>.
std::string tlsIngressTable(const tlsRecord& record);
// The zone of the record's first input-guard rule ("" when none).
std::string tlsInputZone(const tlsRecord& record);

// A pool block in nft's JSON: the bare address for a /32, else a prefix object.
platform::json::Value tlsNFTPrefix(const Prefix4& block);
// The table, its base chain, the management accept rules and the pool guard
// rules, in that order.
std::vector<platform::json::Value> tlsIngressObjects(const tlsRecord& record);
// {"nftables": objects}, compact, every object's members in ascending order.
std::string tlsIngressJSON(const tlsRecord& record);
// Whether an `nft -j list table` answer is exactly the record's table: the same
// objects in the same order, apart from the metainfo object and handles.
bool tlsIngressOwned(const tlsRecord& record, std::string_view listing);

// Whether the guard is installed: absent, present and owned, or an error.
platform::Result<bool> tlsIngressInspect(Server& server, const platform::Context& ctx, const tlsRecord& record);
// Installs a missing guard (the document written to <state>/T.nft.json) or
// deletes a present one; a table it does not own is never touched.
platform::Status tlsIngressApply(Server& server, const platform::Context& ctx, const tlsRecord& record, bool remove);
// Binds a VRF device without a zone to the input zone, and unbinds it only
// when the activation bound it.
platform::Status tlsVRFBinding(Server& server, const platform::Context& ctx, const tlsRecord& record, bool remove);
// Adds the input zone to kiv-tls-forward's ingress zones, or removes it.
platform::Status tlsVRFPolicy(Server& server, const platform::Context& ctx, const tlsRecord& record, bool remove);
// Whether a journaled profile other than `excluded` guards `zone` with an
// installed ingress table. Never fails: what cannot be read guards nothing.
bool tlsProtectedInputZone(Server& server, const platform::Context& ctx, const std::string& zone,
                           std::int64_t excluded);

}  // namespace kiv::hostnetwork
