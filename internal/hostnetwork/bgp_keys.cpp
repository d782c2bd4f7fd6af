#include "hostnetwork/bgp_keys.h"

namespace kiv::hostnetwork {

namespace json = platform::json;
using platform::Status;

Status decodeValue(const json::Value& v, BGPKey& out, const json::DecodeOptions& o) {
  return json::readObject(v, o,
                          {json::member("id", out.ID), json::member("sendId", out.SendID),
                           json::member("receiveId", out.ReceiveID), json::member("algorithm", out.Algorithm),
                           json::member("preferred", out.Preferred), json::member("deprecated", out.Deprecated),
                           json::member("secret", out.Secret)});
}

Status decodeValue(const json::Value& v, BGPKeyRequest& out, const json::DecodeOptions& o) {
  return json::readObject(v, o,
                          {json::member("operation", out.Operation), json::member("generation", out.Generation),
                           json::member("chain", out.Chain), json::member("mode", out.Mode),
                           json::member("key", out.Key), json::member("id", out.ID)});
}

json::Value toValue(const BGPKey& k) {
  json::Value v{{"id", k.ID},
                {"sendId", k.SendID},
                {"receiveId", k.ReceiveID},
                {"algorithm", k.Algorithm},
                {"preferred", k.Preferred},
                {"deprecated", k.Deprecated}};
  if (!k.Secret.empty()) v["secret"] = k.Secret;
  return v;
}

json::Value toValue(const BGPKeyRequest& r) {
  json::Value v{{"operation", r.Operation}, {"generation", r.Generation}, {"chain", r.Chain}};
  if (!r.Mode.empty()) v["mode"] = r.Mode;
  if (r.Key) v["key"] = toValue(*r.Key);
  if (r.ID != 0) v["id"] = r.ID;
  return v;
}

}  // namespace kiv::hostnetwork
