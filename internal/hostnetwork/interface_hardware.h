#pragma once
// Which physical adapter an interface is, as the kernel's sysfs tree tells it:
// the machine's maker and model, the PCI device with its driver and ids, and on
// VMware the adapter number its console shows. Only reads, never fails: what
// cannot be read or is not trusted is left out.

#include <string>

#include "platform/json.h"

namespace kiv::hostnetwork {

struct InterfaceHardware {
  std::string manufacturer;   // "manufacturer"
  std::string product;        // "product"
  std::string pciAddress;     // "pciAddress": domain:bus:device.function
  std::string driver;         // "driver"
  std::string pciVendor;      // "pciVendor"
  std::string pciDevice;      // "pciDevice"
  std::string firmwareLabel;  // "firmwareLabel"
  std::string vmwareAdapter;  // "vmwareAdapter": "Network Adapter N"
  std::string mappingSource;  // "mappingSource": "firmware-label" or "acpi-index"
  friend bool operator==(const InterfaceHardware&, const InterfaceHardware&) = default;
};

// The hardware identity of `name` from the sysfs tree at `root` ("/sys").
InterfaceHardware interfaceHardware(const std::string& root, const std::string& name);

// Every member left out when empty: an empty record is {}.
platform::json::Value toValue(const InterfaceHardware& h);

// A small sysfs attribute as trimmed text: "" when it cannot be read, is larger
// than 4096 bytes, or when trimmed is longer than 256 bytes or holds a control
// or Unicode format character.
std::string readAttribute(const std::string& path);

}  // namespace kiv::hostnetwork
