#pragma once
// One Ethernet interface's IPv4 configuration: what an administrator asks for
// in POST /network/configure, and what a saved NetworkManager profile holds when
// it is read back. Pure: kiv-api can link the same rules.

#include <string>
#include <string_view>
#include <vector>

#include "hostnetwork/routing_plan.h"
#include "platform/error.h"
#include "platform/json.h"

namespace kiv::hostnetwork {

struct Request {
  bool commitImmediately = false;   // "commitImmediately", left out when false
  std::string interface;            // "interface"
  std::string method;               // "method": "dhcp" or "static"
  std::string address;              // "address", left out when empty
  PlanList<std::string> addresses;  // "addresses": null when absent
  std::string gateway;              // "gateway"
  PlanList<std::string> dns;        // "dns": null when absent
  std::string dnsMode;              // "dnsMode": "", "automatic", "manual" or "combined"
  bool dhcpOverrides = false;       // "dhcpOverrides", left out when false

  // The first of `addresses`, else `address`.
  std::string primaryAddress() const;
  // `addresses` when not empty, else the one entry `address` (possibly "").
  std::vector<std::string> addressList() const;

  // The plain rules; the first that fails gives its sentence.
  platform::Status Validate() const;
  // The DNS mode and DHCP override rules, then Validate on a copy without them.
  platform::Status ValidateManagement() const;

  friend bool operator==(const Request&, const Request&) = default;
};

// A dotted IPv4 address that is not 0.0.0.0, multicast or loopback.
bool validIPv4(std::string_view text);

// The five NetworkManager properties of a request, each followed by its value,
// for `nmcli connection modify … uuid <uuid>`.
std::vector<std::string> networkProperties(const Request& r);

platform::Status decodeValue(const platform::json::Value& v, Request& out,
                             const platform::json::DecodeOptions& o);
platform::json::Value toValue(const Request& r);

}  // namespace kiv::hostnetwork
