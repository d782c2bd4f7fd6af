#pragma once
// Configurations that tests and benchmarks of the interface firewall share.

#include <set>
#include <string>

#include "interfacefirewall/firewall.h"

namespace kiv::interfacefirewall::testing {

// An enabled rule that permits everything, without logging.
inline Rule rule(std::string name, std::string id = "") {
  Rule r;
  r.ID = std::move(id);
  r.Name = std::move(name);
  r.Action = "permit";
  r.Protocol = "any";
  r.Source = "any";
  r.Destination = "any";
  return r;
}

// Every limit reached at once: 128 objects, 128 interfaces with 256 logged
// rules between them, each matching a group that expands to 256 networks (125
// of them distinct) on both sides and 16 port items on both sides.
inline Config maximalConfig() {
  Config c;
  Object first{"half1", "group", "", {}}, second{"half2", "group", "", {}};
  for (int i = 0; i < 125; ++i) {
    const std::string name = "net" + std::to_string(i);
    c.Objects.push_back({name, "network", "10." + std::to_string(i) + ".0.0/16", {}});
    (i < 63 ? first : second).Members.push_back(name);
  }
  Object all{"all", "group", "", {"half1", "half2", "half1", "half2"}};
  for (int i = 0; i < 6; ++i) all.Members.push_back("net" + std::to_string(i));
  c.Objects.push_back(first);
  c.Objects.push_back(second);
  c.Objects.push_back(all);
  std::string ports;
  for (int i = 1; i <= 16; ++i) ports += (i > 1 ? "," : "") + std::to_string(i * 1000) + "-" + std::to_string(i * 1000 + 99);
  for (int i = 0; i < 128; ++i) {
    Interface f{"if" + std::to_string(i), i % 2 ? "deny" : "permit", true, {}};
    for (int j = 0; j < 2; ++j) {
      Rule r;
      r.Name = "rule " + std::to_string(j);
      r.Logging = true;
      r.LogLevel = "warning";
      r.Action = j ? "deny" : "permit";
      r.Protocol = j ? "udp" : "tcp";
      r.Source = "@all";
      r.Destination = "@all";
      r.SourcePorts = ports;
      r.DestinationPorts = ports;
      f.Rules.push_back(r);
    }
    c.Interfaces.push_back(f);
  }
  return c;
}

inline std::set<std::string> maximalAllowed() {
  std::set<std::string> names;
  for (int i = 0; i < 128; ++i) names.insert("if" + std::to_string(i));
  return names;
}

}  // namespace kiv::interfacefirewall::testing
