// The JSON forms of the interface firewall's records: members in declared
// order, optional members left out when empty, absent lists read as empty.
#include "interfacefirewall/firewall.h"

namespace kiv::interfacefirewall {

namespace json = platform::json;
using platform::Status;

namespace {

// Picks the toValue overload for the element type, which is how a configuration's nested
// interfaces and rules get written.
template <class T>
json::Value listValue(const std::vector<T>& list) {
  // Starts as an array, so an empty list is written as [] and not as null.
  json::Value a = json::Value::array();
  for (const auto& e : list) a.push_back(toValue(e));
  return a;
}

}  // namespace

// Each entry ties a JSON name to the field it fills. The names must match those in toValue below,
// or a written record will not read back.
Status decodeValue(const json::Value& v, Object& out, const json::DecodeOptions& o) {
  return json::readObject(v, o,
                          {json::member("name", out.Name), json::member("type", out.Type),
                           json::member("value", out.Value), json::member("members", out.Members)});
}

// Enabled is bound as an optional, which keeps an absent member distinct from an explicit false.
Status decodeValue(const json::Value& v, Rule& out, const json::DecodeOptions& o) {
  return json::readObject(
      v, o,
      {json::member("id", out.ID), json::member("enabled", out.Enabled),
       json::member("description", out.Description), json::member("logging", out.Logging),
       json::member("logLevel", out.LogLevel), json::member("name", out.Name), json::member("action", out.Action),
       json::member("protocol", out.Protocol), json::member("source", out.Source),
       json::member("destination", out.Destination), json::member("sourcePorts", out.SourcePorts),
       json::member("destinationPorts", out.DestinationPorts)});
}

Status decodeValue(const json::Value& v, Interface& out, const json::DecodeOptions& o) {
  return json::readObject(v, o,
                          {json::member("name", out.Name), json::member("defaultRule", out.DefaultRule),
                           json::member("ssh", out.SSH), json::member("rules", out.Rules)});
}

Status decodeValue(const json::Value& v, Config& out, const json::DecodeOptions& o) {
  return json::readObject(v, o,
                          {json::member("revision", out.Revision), json::member("objects", out.Objects),
                           json::member("interfaces", out.Interfaces)});
}

Status decodeValue(const json::Value& v, Counter& out, const json::DecodeOptions& o) {
  return json::readObject(v, o,
                          {json::member("interface", out.Interface), json::member("ruleId", out.RuleID),
                           json::member("sequence", out.Sequence), json::member("default", out.Default),
                           json::member("packets", out.Packets), json::member("bytes", out.Bytes)});
}

// Leaving out empty parts means a group without a value has no "value" and a host without members
// no "members".
json::Value toValue(const Object& o) {
  json::Value j = {{"name", o.Name}, {"type", o.Type}};
  if (!o.Value.empty()) j["value"] = o.Value;
  if (!o.Members.empty()) j["members"] = o.Members;
  return j;
}

json::Value toValue(const Rule& r) {
  json::Value j = json::Value::object();
  if (!r.ID.empty()) j["id"] = r.ID;
  // Tests whether a value is present, not whether it is true, so an explicit false is written and
  // a disabled rule stays disabled when read back.
  if (r.Enabled) j["enabled"] = *r.Enabled;
  if (!r.Description.empty()) j["description"] = r.Description;
  // False is the field's default, so leaving it out loses nothing.
  if (r.Logging) j["logging"] = true;
  if (!r.LogLevel.empty()) j["logLevel"] = r.LogLevel;
  // From here to the destination the members are written even when empty, unlike the ones around
  // them.
  j["name"] = r.Name;
  j["action"] = r.Action;
  j["protocol"] = r.Protocol;
  j["source"] = r.Source;
  j["destination"] = r.Destination;
  if (!r.SourcePorts.empty()) j["sourcePorts"] = r.SourcePorts;
  if (!r.DestinationPorts.empty()) j["destinationPorts"] = r.DestinationPorts;
  return j;
}

// The list is written even when the interface has no rules.
json::Value toValue(const Interface& i) {
  return {{"name", i.Name}, {"defaultRule", i.DefaultRule}, {"ssh", i.SSH}, {"rules", listValue(i.Rules)}};
}

json::Value toValue(const Config& c) {
  return {{"revision", c.Revision}, {"objects", listValue(c.Objects)}, {"interfaces", listValue(c.Interfaces)}};
}

// The id is left out for a default and for a rule without one, so the sequence, which is always
// written, tells such counters of an interface apart.
json::Value toValue(const Counter& c) {
  json::Value j = {{"interface", c.Interface}};
  if (!c.RuleID.empty()) j["ruleId"] = c.RuleID;
  j["sequence"] = c.Sequence;
  if (c.Default) j["default"] = true;
  // Written as text, since a reader that holds JSON numbers as doubles would round counts above
  // 2^53.
  j["packets"] = c.Packets;
  j["bytes"] = c.Bytes;
  return j;
}

}  // namespace kiv::interfacefirewall
