#pragma once
// The pieces the compiler is made of, for the compiler and its tests only:
// address values, address objects and references, port lists and the
// printing of network sets.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "interfacefirewall/firewall.h"
#include "platform/error.h"

namespace kiv::interfacefirewall {

struct Network {
  std::uint32_t address = 0;  // host order, no bits beyond the prefix
  int prefix = 0;
  friend bool operator==(const Network&, const Network&) = default;
};

// A host address (taken as /32) or a canonical network, neither multicast.
platform::Result<Network> address(std::string_view text);

// "{ 80, 1000-2000 }" for a port list; empty for no port match.
platform::Result<std::string> ports(std::string_view text);

// "{ a.b.c.d/n, ... }": shortest prefix first, then by address, with every
// network that lies inside one already printed left out.
std::string networks(std::vector<Network> list);

// Rule sources and destinations over the objects of one configuration, every
// object expanded once.
class References {
 public:
  // "any", "@" and an object's name, or an address value.
  platform::Result<std::vector<Network>> resolve(std::string_view reference) const;

 private:
  friend platform::Result<References> objects(const Config& config);
  std::map<std::string, std::vector<Network>, std::less<>> expanded_;
};

// Checks every object and expands it; the first failure ends it.
platform::Result<References> objects(const Config& config);

// `s` without the white space around it, Unicode's spaces included.
std::string_view trimSpace(std::string_view s);

}  // namespace kiv::interfacefirewall
