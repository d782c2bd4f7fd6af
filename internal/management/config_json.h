#pragma once
// The strict JSON reader of kiv-api and the tree it builds. Numbers keep the text
// they were written with, so a draft reaches the renderer and the state file with
// "-0" or "1e400" exactly as the administrator wrote them; strings hold UTF-8 with
// every invalid byte and every lone surrogate escape replaced by U+FFFD.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.h"
#include "platform/json.h"

namespace kiv::management {

namespace json = platform::json;

// The largest input the reader takes: above every body, file and answer it reads,
// also after a draft's strings were written back escaped (six bytes for a "<").
inline constexpr std::size_t kMaxJSONInput = 4 << 20;
inline constexpr int kMaxJSONDepth = 24;

struct jsonNode {
  enum class Kind { Null, Boolean, Number, String, List, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  std::string text;                                      // Number: as written; String: the value
  std::vector<jsonNode> list;                            // List
  std::vector<std::pair<std::string, jsonNode>> members;  // Object: names unique, in document order

  // Declared here and defaulted where the type is complete: a compiler that
  // instantiates the containers' constexpr members early would otherwise meet
  // the incomplete pair of the member list.
  jsonNode();
  jsonNode(const jsonNode&);
  jsonNode(jsonNode&&) noexcept;
  jsonNode& operator=(const jsonNode&);
  jsonNode& operator=(jsonNode&&) noexcept;
  ~jsonNode();

  bool isObject() const { return kind == Kind::Object; }
  bool isList() const { return kind == Kind::List; }
  bool isString() const { return kind == Kind::String; }
  bool isString(std::string_view value) const { return kind == Kind::String && text == value; }
  // The member of an object by its exact name; null when absent or not an object.
  const jsonNode* find(std::string_view name) const;
  jsonNode* find(std::string_view name);
  // Replaces the member's value, or appends the member (on an object).
  void set(std::string_view name, jsonNode value);
  void erase(std::string_view name);

  static jsonNode string(std::string value);
  static jsonNode object();
};

// Exactly one JSON value of at most kMaxJSONInput bytes: no member name twice in
// one object (compared after escapes are resolved), nothing deeper than 24
// containers, nothing but white space after it. Messages: "duplicate key", "JSON
// too deep", "trailing JSON", "invalid key", "invalid delimiter", or the
// tokenizer's own ("unexpected end of JSON input", "invalid character ...").
platform::Result<jsonNode> uniqueJSON(std::string_view bytes);

// Whether `bytes` (at most kMaxJSONInput) are exactly one JSON value by its
// syntax alone, as a peer's answer that is relayed unread must be: a name may
// repeat, a number may lie beyond the range of a double, strings may hold
// invalid UTF-8 or lone surrogate escapes; nesting as deep as json::parse
// admits (json::kMaxDepthDefault).
bool validJSON(std::string_view bytes);

// Compact JSON, members in their order; numbers as written; "<", ">", "&",
// U+2028 and U+2029 escaped as every answer escapes them.
std::string compactJSON(const jsonNode& node);
// compactJSON with the members of every object sorted by name in byte order.
std::string canonicalJSON(const jsonNode& node);
// The same form for a decoded record (objects forwarded to kiv-network).
std::string canonicalJSON(const json::Value& value);

// The tree as a record decoder reads it. A number that fits no 64-bit integer
// becomes a double; one beyond the range of a double fails (json::kMismatch).
platform::Result<json::Value> toValue(const jsonNode& node);

}  // namespace kiv::management
