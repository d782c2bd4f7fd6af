#pragma once
// The configuration draft's schema: which members the draft may hold and what
// kind of value each one takes, the required sections, the draft's name and the
// PPK metadata rule. Every draft passes validateShape before it is stored,
// rendered or used.

#include <string>
#include <string_view>
#include <vector>

#include "management/config_json.h"
#include "platform/error.h"
#include "ppk/vici.h"

namespace kiv::management {

inline constexpr std::string_view kUnsupported = "configuration contains unsupported fields or values";

struct ShapeMember;

// A table of members, a list of one element shape, or a leaf kind.
struct Shape {
  enum class Kind { String, Integer, Boolean, Fingerprints, List, Table };
  Kind kind = Kind::String;
  std::vector<Shape> element;        // List: exactly one
  std::vector<ShapeMember> members;  // Table
};

struct ShapeMember {
  std::string name;
  Shape shape;
};

// The draft document and one IKEv2 VPN profile; built once, read-only after.
const Shape& configShape();
const Shape& vpnProfileShape();

// Fails with kUnsupported, naming no member.
platform::Status checkShape(const jsonNode& node, const Shape& shape);

// The whole check of a draft's bytes.
platform::Status validateShape(std::string_view raw);

// The PPK rule for the vpn section (profile false) or one VPN profile (true).
platform::Status validatePPKShape(const jsonNode& section, bool profile);

// Whether a text is an acceptable PPK key identity: kiv-ppk's own rule, so a
// draft names only identities that kiv-ppk will serve.
using ppk::ValidKeyID;

}  // namespace kiv::management
