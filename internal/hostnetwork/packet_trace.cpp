#include "hostnetwork/packet_trace.h"

namespace kiv::hostnetwork {

namespace json = platform::json;

platform::Status decodeValue(const json::Value& v, PacketTraceRequest& out, const json::DecodeOptions& o) {
  return json::readObject(v, o,
                          {json::member("vrf", out.VRF), json::member("interface", out.Interface),
                           json::member("source", out.Source), json::member("destination", out.Destination),
                           json::member("protocol", out.Protocol), json::member("port", out.Port)});
}

json::Value toValue(const PacketTraceRequest& r) {
  json::Value v{{"vrf", r.VRF},
                {"interface", r.Interface},
                {"source", r.Source},
                {"destination", r.Destination},
                {"protocol", r.Protocol}};
  if (r.Port != 0) v["port"] = r.Port;
  return v;
}

}  // namespace kiv::hostnetwork
