/*
 * Keeps the names that users give to network interfaces, in one private JSON file in the state
 * directory. An entry belongs to an interface name and a MAC together, so a name is shown only for
 * the device it was given to. Decorating merges the stored names into the network helper's
 * inventory; the PUT route checks a change against a fresh inventory and the name the client last
 * saw, then rewrites the file. Reading, comparing and saving a change must stay under one lock, as
 * the file is replaced whole.
 */
#include "management/interface_labels.h"

#include <fcntl.h>
#include <unistd.h>

#include <re2/re2.h>

#include <algorithm>
#include <vector>

#include "management/body.h"
#include "management/identity.h"
#include "management/network.h"
#include "platform/files.h"
#include "platform/utf8.h"

namespace kiv::management {

using platform::fail;
using platform::Result;
using platform::Status;

namespace {

constexpr char kInvalidStore[] = "invalid interface label store";
constexpr char kLabelsError[] =
    "Interface names could not be loaded. Refresh or inspect the appliance's saved labels.";

// The code point at s[i] of valid UTF-8, leaving i past it.
char32_t nextCodePoint(std::string_view s, std::size_t& i) {
  // Needs i inside s and whole sequences, as nothing is bounds-checked here. The lead byte gives
  // the length: hex C3 A9 is two bytes, and 03 shifted left by 6 bits joined with 29 makes E9.
  const auto b = static_cast<unsigned char>(s[i]);
  int n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  char32_t c = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
  for (int k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += n;
  return c;
}

// The Unicode White_Space property.
bool unicodeSpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The text without Unicode white space at either end; invalid UTF-8 is left as
// it is for the label rule to refuse.
std::string_view trimUnicodeSpace(std::string_view s) {
  if (!platform::validUTF8(s)) return s;
  // begin stays at the first character that is no space and end moves past each later one, so
  // inner spaces survive: for " a b " they finish at 1 and 4, giving "a b".
  std::size_t begin = 0, end = 0, i = 0;
  bool seen = false;
  while (i < s.size()) {
    const std::size_t at = i;
    const char32_t c = nextCodePoint(s, i);
    if (unicodeSpace(c)) continue;
    if (!seen) begin = at;
    seen = true;
    end = i;
  }
  return seen ? s.substr(begin, end - begin) : std::string_view();
}

// ^[A-Za-z][A-Za-z0-9_.-]{0,14}$
bool validInterfaceName(std::string_view n) {
  auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  if (n.empty() || n.size() > 15 || !letter(n.front())) return false;
  for (char c : n)
    if (!letter(c) && !(c >= '0' && c <= '9') && c != '_' && c != '.' && c != '-') return false;
  return true;
}

std::string labelsPath(const Server& s) { return s.options.StateDir + "/" + std::string(kInterfaceLabelsFile); }

bool validStore(const interfaceLabelStore& store) {
  // Labels must be set. An empty label is refused here although validInterfaceLabel() allows it,
  // because removing a label erases its entry instead of storing an empty one.
  for (const auto& [name, entry] : *store.Labels)
    if (!validInterfaceName(name) || !validLabelMAC(entry.MAC) || entry.Label.empty() ||
        !validInterfaceLabel(entry.Label))
      return false;
  return true;
}

// A member that must be a text when present; empty when absent or null.
bool textMember(const json::Value& obj, std::string_view name, std::string& out) {
  auto it = obj.find(name);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// The object with its members in byte order of their names, their values as
// they are: the inventory goes out as a generic object is written.
json::Value sortedMembers(json::Value& obj) {
  // Names are gathered first because the loop below moves the values out of obj, which is spent
  // afterwards; out keeps its members in the order they are added.
  std::vector<std::string> names;
  names.reserve(obj.size());
  for (const auto& [k, v] : obj.items()) names.push_back(k);
  std::sort(names.begin(), names.end());
  json::Value out = json::Value::object();
  for (const auto& n : names) out[n] = std::move(obj[n]);
  return out;
}

struct labelChange {
  std::string interface, mac, label, previousLabel;
};

platform::Status decodeValue(const json::Value& v, labelChange& out, const json::DecodeOptions& o) {
  return json::readObject(v, o,
                          {json::member("interface", out.interface), json::member("mac", out.mac),
                           json::member("label", out.label), json::member("previousLabel", out.previousLabel)});
}

struct inventoryInterface {
  std::string name, mac;
};

// The interfaces of a 200 inventory answer, each with text members name and mac.
std::optional<std::vector<inventoryInterface>> inventoryInterfaces(std::string_view body) {
  auto doc = json::parse(body, {.invalidUTF8 = json::InvalidUTF8::Replace});
  if (!doc || !doc->is_object()) return std::nullopt;
  std::vector<inventoryInterface> out;
  auto list = doc->find("interfaces");
  // No list is an empty inventory and not a failure, so the route answers 409 for a vanished
  // interface; nullopt makes it answer 503.
  if (list == doc->end() || list->is_null()) return out;
  if (!list->is_array()) return std::nullopt;
  for (const auto& e : *list) {
    inventoryInterface i;
    if (e.is_null()) {
      out.push_back(i);
      continue;
    }
    if (!e.is_object() || !textMember(e, "name", i.name) || !textMember(e, "mac", i.mac)) return std::nullopt;
    out.push_back(std::move(i));
  }
  return out;
}

}  // namespace

// The empty label passes, as it stands for removal; the stored form is stricter. Length is counted
// in code points, so 64 two-byte letters, 128 bytes, still pass.
bool validInterfaceLabel(std::string_view label) {
  if (!platform::validUTF8(label)) return false;
  // Cc covers U+0000 to U+001F and U+007F to U+009F.
  static const RE2 forbidden(R"([\p{Cc}\p{Cf}])");
  if (RE2::PartialMatch(label, forbidden)) return false;
  std::size_t count = 0, i = 0;
  bool first = true;
  char32_t last = 0;
  while (i < label.size()) {
    last = nextCodePoint(label, i);
    if (first && unicodeSpace(last)) return false;
    first = false;
    if (++count > 64) return false;
  }
  return count == 0 || !unicodeSpace(last);
}

// Empty passes, for an interface listed without a MAC. Otherwise it takes six lower-case pairs
// with colons at positions 2, 5, 8, 11 and 14; MACs are later compared as plain text, and upper
// case is refused.
bool validLabelMAC(std::string_view mac) {
  if (mac.empty()) return true;
  if (mac.size() != 17) return false;
  for (std::size_t i = 0; i < mac.size(); ++i) {
    const char c = mac[i];
    if (i % 3 == 2) {
      if (c != ':') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

Result<interfaceLabelStore> interfaceLabels(const Server& s) {
  const std::string path = labelsPath(s);
  auto info = platform::lstatPath(path);
  if (!info) {
    // A missing file is the normal state before the first label and gives an empty store; other
    // failures are passed on. Labels is set in every returned store, so callers dereference it
    // unchecked.
    if (info.error().is(platform::kNotFound)) return interfaceLabelStore{.Format = 1, .Labels = {{}}};
    return std::unexpected(info.error());
  }
  if (!info->isRegular() || info->size > static_cast<std::int64_t>(kInterfaceLabelFileLimit) ||
      (info->perm() & 077) != 0)
    return fail(kInvalidStore);
  auto fd = platform::openExamined(path, *info, platform::Error(kInvalidStore));
  if (!fd) return std::unexpected(fd.error());
  // Type and mode are checked again on the open descriptor, and the read is bounded again, since
  // the path or the file may have changed after the first look.
  auto opened = platform::statFd(fd->get());
  if (!opened || !opened->isRegular() || (opened->perm() & 077) != 0) return fail(kInvalidStore);
  auto bytes = platform::readBounded(fd->get(), kInterfaceLabelFileLimit);
  if (!bytes) return fail(kInvalidStore);
  interfaceLabelStore store;
  // Set to 0 first so that a file without the member fails the check for 1 below instead of
  // passing on a default.
  store.Format = 0;
  KIV_TRY(strictDecode(*bytes, store));
  if (store.Format != 1 || !store.Labels || store.Labels->size() > kInterfaceLabelCapacity) return fail(kInvalidStore);
  if (!validStore(store)) return fail("invalid interface label");
  return store;
}

Status saveInterfaceLabels(const Server& s, const interfaceLabelStore& store) {
  std::string bytes = json::encode(toValue(store));
  // The same limit the loader applies, so a saved file is not later refused for its size.
  if (bytes.size() > kInterfaceLabelFileLimit) return fail("interface labels exceed safe size");
  // The loader refuses group or other permission bits, hence 0600.
  return platform::atomicReplace(labelsPath(s), bytes,
                                 {.mode = 0600, .uid = ::geteuid(), .gid = ::getegid(),
                                  .tempPrefix = ".interface-labels-"});
}

Result<std::string> decorateInterfaceLabels(const Server& s, std::string_view inventory) {
  auto doc = json::parse(inventory, {.invalidUTF8 = json::InvalidUTF8::Replace});
  if (!doc) return std::unexpected(doc.error());
  if (!doc->is_object()) return fail("interface inventory is not a JSON object");
  auto list = doc->find("interfaces");
  // With nothing to decorate the caller gets the very bytes it passed in, member order included.
  if (list == doc->end() || list->is_null() || (list->is_array() && list->empty())) return std::string(inventory);
  if (!list->is_array()) return fail("interface inventory lists no interfaces");
  for (const auto& e : *list)
    if (!e.is_object() && !e.is_null()) return fail("interface inventory lists no interfaces");

  // A store that cannot be read does not fail the inventory: it goes out without names, and
  // interfaceLabelsError says so.
  auto labels = interfaceLabels(s);
  for (auto& e : *list) {
    if (!e.is_object()) continue;
    std::string name, mac;
    if (auto n = e.find("name"); n != e.end() && n->is_string()) name = n->get<std::string>();
    if (auto m = e.find("mac"); m != e.end() && m->is_string()) mac = m->get<std::string>();
    // Removed even when the store is unreadable, so a displayName in the result comes from the
    // store alone.
    e.erase("displayName");
    if (!labels) continue;
    auto entry = labels->Labels->find(name);
    if (entry != labels->Labels->end() && entry->second.MAC == mac) e["displayName"] = entry->second.Label;
    e = sortedMembers(e);
  }
  // Last: a new member may move the others, `list` with them.
  if (!labels) (*doc)["interfaceLabelsError"] = kLabelsError;
  return json::encode(sortedMembers(*doc));
}

bool interfaceLabelRoute(Server& s, http::Request& r, http::Response& w) {
  if (r.method() != "PUT" || r.path() != "/api/network/interface-label") return false;
  labelChange change;
  if (!decode(w, r, change)) return true;
  // Only the new label is trimmed; previousLabel is compared just as it was sent.
  change.label = std::string(trimUnicodeSpace(change.label));
  if (!validInterfaceName(change.interface) || !validLabelMAC(change.mac) || !validInterfaceLabel(change.label) ||
      !validInterfaceLabel(change.previousLabel)) {
    respondError(w, 400, "Use an interface name of up to 64 characters without control characters.");
    return true;
  }
  if (!s.options.NetworkControl) {
    respondError(w, 503, "Interface inventory is unavailable.");
    return true;
  }
  auto reply = readOnlyNetworkRequest(s, r.context(), "", sessionOwner(s, r), "");
  std::optional<std::vector<inventoryInterface>> interfaces;
  if (reply && reply->status == 200) interfaces = inventoryInterfaces(reply->body);
  if (!interfaces) {
    respondError(w, 503, "Refresh interfaces before changing their names.");
    return true;
  }
  bool present = false;
  for (const auto& i : *interfaces) present = present || (i.name == change.interface && i.mac == change.mac);
  if (!present) {
    respondError(w, 409, "This interface has changed or disappeared. Refresh interfaces before renaming it.");
    return true;
  }
  // Read, compared and written again under `mu`: two changes of one interface
  // follow each other, and the second fails the previous-label check.
  auto store = interfaceLabels(s);
  if (!store) {
    respondError(w, 503, "Saved interface names are unavailable.");
    return true;
  }
  auto& labels = *store->Labels;
  auto entry = labels.find(change.interface);
  // An entry for another MAC counts as no label, as in decorateInterfaceLabels(), so a client that
  // was shown none sends an empty previousLabel and passes.
  const std::string current =
      entry != labels.end() && entry->second.MAC == change.mac ? entry->second.Label : std::string();
  if (change.previousLabel != current) {
    respondError(w, 409, "This interface name was changed by another user. Refresh interfaces and try again.");
    return true;
  }
  if (change.label.empty()) {
    // Erases by name, so a leftover entry of another MAC goes too.
    labels.erase(change.interface);
  } else {
    labels[change.interface] = {change.mac, change.label};
  }
  // Checked after the change, so a full store still lets an existing entry be renamed. Returning
  // here drops only the local copy; the file is untouched.
  if (labels.size() > kInterfaceLabelCapacity) {
    respondError(w, 409, "The saved interface name limit has been reached.");
    return true;
  }
  if (!saveInterfaceLabels(s, *store)) {
    respondError(w, 503, "The interface name could not be saved.");
    return true;
  }
  respond(w, 200, json::Value{{"displayName", change.label}, {"interface", change.interface}, {"mac", change.mac}});
  return true;
}

Status decodeValue(const json::Value& v, interfaceLabel& out, const json::DecodeOptions& o) {
  return json::readObject(v, o, {json::member("mac", out.MAC), json::member("label", out.Label)});
}

Status decodeValue(const json::Value& v, interfaceLabelStore& out, const json::DecodeOptions& o) {
  return json::readObject(v, o, {json::member("format", out.Format), json::member("labels", out.Labels)});
}

// Labels that are not set are written as an empty object, as the loader refuses a file without
// one.
json::Value toValue(const interfaceLabelStore& s) {
  json::Value labels = json::Value::object();
  if (s.Labels)
    for (const auto& [name, entry] : *s.Labels) labels[name] = json::Value{{"mac", entry.MAC}, {"label", entry.Label}};
  return json::Value{{"format", s.Format}, {"labels", std::move(labels)}};
}

}  // namespace kiv::management
