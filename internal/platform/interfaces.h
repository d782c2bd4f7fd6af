#pragma once
// The kernel's network interfaces with their addresses, read over rtnetlink
// (one link dump, one address dump), in the order the kernel lists them.

#include <cstdint>
#include <string>
#include <vector>

#include "platform/error.h"

namespace kiv::platform {

struct NetInterface {
  int index = 0;
  std::string name;
  int mtu = 0;
  // The hardware address as the kernel gives it (any length); empty when the
  // kernel gives none or an all-zero one.
  std::string hardwareAddress;
  unsigned flags = 0;  // IFF_* bits
  // Each address as text, "/" and its prefix length; IPv4 before IPv6.
  std::vector<std::string> addresses;
};

// Every interface. When only the address dump fails, the interfaces come back
// without addresses and `addressesRead` is false.
struct NetInterfaceList {
  std::vector<NetInterface> interfaces;
  bool addressesRead = true;
};

Result<NetInterfaceList> listInterfaces();

// Lower-case hexadecimal byte pairs joined by ":" ("" for no bytes).
std::string hardwareAddressText(const std::string& bytes);

}  // namespace kiv::platform
