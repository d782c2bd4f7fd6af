#pragma once
// Display names that administrators give the appliance's interfaces, kept in
// interface-labels.json in the state directory, bound to the interface's name
// and MAC address, added to the inventory and changed with an optimistic check.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "management/server.h"
#include "platform/error.h"
#include "platform/json.h"

namespace kiv::management {

inline constexpr std::string_view kInterfaceLabelsFile = "interface-labels.json";
inline constexpr std::size_t kInterfaceLabelFileLimit = 65536;
inline constexpr std::size_t kInterfaceLabelCapacity = 256;

struct interfaceLabel {
  std::string MAC;    // "mac": empty, or lower-case colon form
  std::string Label;  // "label": never empty in the file
};

struct interfaceLabelStore {
  std::int64_t Format = 1;                                      // "format"
  std::optional<std::map<std::string, interfaceLabel>> Labels;  // "labels", by interface name
};

// Valid UTF-8 of at most 64 code points, no white space at either end, no
// control or format character. The empty text passes.
bool validInterfaceLabel(std::string_view label);
// Empty, or six lower-case hexadecimal pairs joined by ":".
bool validLabelMAC(std::string_view mac);

// The saved labels; a missing file is the empty store.
platform::Result<interfaceLabelStore> interfaceLabels(const Server& s);
// Replaces the file atomically (mode 0600); a failure leaves the old one.
platform::Status saveInterfaceLabels(const Server& s, const interfaceLabelStore& store);
// The inventory text of a 200 answer with each interface's "displayName".
platform::Result<std::string> decorateInterfaceLabels(const Server& s, std::string_view inventory);
// PUT /api/network/interface-label; declines everything else.
bool interfaceLabelRoute(Server& s, http::Request& r, http::Response& w);

platform::Status decodeValue(const platform::json::Value& v, interfaceLabel& out,
                             const platform::json::DecodeOptions& o);
platform::Status decodeValue(const platform::json::Value& v, interfaceLabelStore& out,
                             const platform::json::DecodeOptions& o);
platform::json::Value toValue(const interfaceLabelStore& s);

}  // namespace kiv::management
