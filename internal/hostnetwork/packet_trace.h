#pragma once
// The packet trace request, POST /network/packet-trace: one IPv4 flow arriving
// on one interface. kiv-api decodes and forwards it as it is; kiv-network checks it.

#include <cstdint>
#include <string>

#include "platform/error.h"
#include "platform/json.h"

namespace kiv::hostnetwork {

struct PacketTraceRequest {
  std::string VRF;          // "vrf": empty for an interface in no VRF
  std::string Interface;    // "interface"
  std::string Source;       // "source"
  std::string Destination;  // "destination"
  std::string Protocol;     // "protocol": "icmp", "tcp" or "udp"
  std::uint16_t Port = 0;   // "port", left out when 0
};

platform::Status decodeValue(const platform::json::Value& v, PacketTraceRequest& out,
                             const platform::json::DecodeOptions& o);
platform::json::Value toValue(const PacketTraceRequest& r);

}  // namespace kiv::hostnetwork
