/*
 * Describes the hardware behind a network interface from sysfs: the machine's maker and product,
 * the PCI device, its driver and, on VMware, the virtual adapter it most likely is.
 * interfaceHardware resolves the interface's device link, checks that it is a PCI device below the
 * given root, and fills its result step by step, returning what it has when a step does not apply.
 * File contents pass through readAttribute, which yields trimmed printable text or nothing. The
 * helpers decode UTF-8, classify characters and turn firmware hints into adapter numbers. toValue
 * then writes the known fields as JSON.
 */
#include "hostnetwork/interface_hardware.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <optional>

#include "hostnetwork/patterns.h"
#include "platform/files.h"

namespace kiv::hostnetwork {

namespace {

// Limit on the raw bytes of a file; kTextLimit applies to what is left after trimming. Both count
// bytes, not characters.
constexpr std::size_t kReadLimit = 4096;
constexpr std::size_t kTextLimit = 256;

// One code point of UTF-8 at s[i] and its length; a byte that starts no
// well-formed sequence reads as U+FFFD of length 1.
std::pair<char32_t, std::size_t> decodeRune(std::string_view s, std::size_t i) {
  // Past the end this gives 0x100, which lies outside every byte range tested below, so a sequence
  // cut short falls through to U+FFFD without a separate length check.
  auto at = [&](std::size_t k) -> unsigned {
    return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0x100u;
  };
  auto cont = [](unsigned b) { return b >= 0x80 && b <= 0xBF; };
  const unsigned c = at(0);
  if (c < 0x80) return {c, 1};
  // Lead bytes C0 and C1 could only encode ASCII in two bytes, so the range starts at C2. C2 A0
  // gives (2 << 6) | 0x20 = 0xA0, the no-break space.
  if (c >= 0xC2 && c <= 0xDF && cont(at(1))) return {((c & 0x1F) << 6) | (at(1) & 0x3F), 2};
  if (c >= 0xE0 && c <= 0xEF) {
    // After E0 a second byte below A0 would be an overlong form, and after ED one above 9F would
    // be a surrogate.
    const unsigned lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
    if (at(1) >= lo && at(1) <= hi && cont(at(2)))
      return {((c & 0x0F) << 12) | ((at(1) & 0x3F) << 6) | (at(2) & 0x3F), 3};
  }
  if (c >= 0xF0 && c <= 0xF4) {
    // After F0 a second byte below 90 would be overlong, and after F4 one above 8F would exceed
    // U+10FFFF.
    const unsigned lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
    if (at(1) >= lo && at(1) <= hi && cont(at(2)) && cont(at(3)))
      return {((c & 0x07) << 18) | ((at(1) & 0x3F) << 12) | ((at(2) & 0x3F) << 6) | (at(3) & 0x3F),
              4};
  }
  // A length of 1, never 0, keeps loops over the text moving forward.
  return {0xFFFD, 1};
}

// The Unicode white space characters. Zero width space, U+200B, is not among them; it counts as a
// format character, so it is refused and not trimmed.
bool isSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

bool isControl(char32_t r) { return r <= 0x1F || (r >= 0x7F && r <= 0x9F); }

// Unicode general category Cf (format characters), Unicode 15.0.
bool isFormat(char32_t r) {
  static constexpr std::pair<char32_t, char32_t> kRanges[] = {
      {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},
      {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},
      {0x200B, 0x200F},   {0x202A, 0x202E},   {0x2060, 0x2064},   {0x2066, 0x206F},
      {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
      {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
      {0xE0020, 0xE007F},
  };
  for (const auto& [lo, hi] : kRanges) {
    if (r >= lo && r <= hi) return true;
  }
  return false;
}

// Returns a view into the caller's bytes, valid only as long as they are.
std::string_view trimSpace(std::string_view s) {
  while (!s.empty()) {
    auto [r, n] = decodeRune(s, 0);
    if (!isSpace(r)) break;
    s.remove_prefix(n);
  }
  // From the end: the last rune starts at most three continuation bytes back;
  // a byte that is no complete rune there is U+FFFD, which is no space.
  while (!s.empty()) {
    std::size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 &&
           (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80)
      --start;
    auto [r, n] = decodeRune(s, start);
    // The rune found must end exactly at the end of the text. For "ab" C2 A0, start steps back
    // from 3 to 2, the rune is two bytes long, and both go. For "a" 80, start reaches 0 but "a"
    // ends at 1, not 2, so trimming stops.
    if (start + n != s.size() || !isSpace(r)) break;
    s.remove_suffix(n);
  }
  return s;
}

std::string join(const std::string& dir, std::string_view name) {
  return dir.ends_with('/') ? dir + std::string(name) : dir + "/" + std::string(name);
}

// Follows all symbolic links, and gives nothing if a part of the path does not exist.
std::optional<std::string> resolve(const std::string& path) {
  char buf[PATH_MAX];
  if (!::realpath(path.c_str(), buf)) return std::nullopt;
  return std::string(buf);
}

// The path of `target` below `base` ("." for base itself), lexically; nothing
// when it lies outside.
std::optional<std::string> below(const std::string& base, const std::string& target) {
  if (target == base) return ".";
  // The trailing slash keeps a sibling such as /sys/devices2 from counting as below /sys/devices.
  const std::string prefix = base == "/" ? "/" : base + "/";
  if (!target.starts_with(prefix)) return std::nullopt;
  return target.substr(prefix.size());
}

// The top byte of acpi_index, 0 when it is missing or not a 32-bit number.
unsigned acpiSlot(const std::string& path) {
  const std::string text = readAttribute(path);
  // Ten digits are enough for 4294967295, and the limit keeps the sum below far from overflowing
  // 64 bits.
  if (text.empty() || text.size() > 10) return 0;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v > UINT32_MAX) return 0;
  // For example 33554592 is 0x020000A0, so the result is 2.
  return static_cast<unsigned>(v >> 24);
}

// VMware's adapter number from an "EthernetN" label: N + 1, 0 for none.
unsigned labelSlot(const std::string& label) {
  auto m = vmwareEthernetLabel().search(label);
  if (!m || m->empty()) return 0;
  const unsigned n = static_cast<unsigned>(std::stoul(m->front()));
  // Ethernet0 becomes 1 and Ethernet254 becomes 255. Anything higher gives 0, which keeps the
  // result within the one byte acpiSlot can return, so the two can be compared.
  return n < 255 ? n + 1 : 0;
}

bool mentionsVMware(const InterfaceHardware& h) {
  std::string text = h.manufacturer + " " + h.product;
  // Lowers ASCII letters by hand, so the result does not depend on the locale.
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text.find("vmware") != std::string::npos;
}

}  // namespace

// A missing file, a read error, too much data and unwanted characters all give an empty string, so
// callers cannot tell them apart and treat each as unknown.
std::string readAttribute(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  platform::UniqueFd owned(fd);
  // One byte more than the limit, so that a file of exactly 4096 bytes can be told from a longer
  // one.
  std::string buf(kReadLimit + 1, '\0');
  std::size_t got = 0;
  while (got < buf.size()) {
    const ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
    // A signal may interrupt the read before any data arrives; trying again avoids reporting the
    // value as missing.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {};
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > kReadLimit) return {};
  buf.resize(got);
  const std::string_view text = trimSpace(buf);
  if (text.size() > kTextLimit) return {};
  // Runs after trimming, so the usual final newline does no harm, but a line break or tab inside
  // the text discards the whole value.
  for (std::size_t i = 0; i < text.size();) {
    auto [r, n] = decodeRune(text, i);
    if (isControl(r) || isFormat(r)) return {};
    i += n;
  }
  return std::string(text);
}

InterfaceHardware interfaceHardware(const std::string& root, const std::string& name) {
  InterfaceHardware h;
  // The name becomes part of a path below, so it must match the pattern before any file is read.
  if (!routingVLANName().matches(name)) return h;
  h.manufacturer = readAttribute(join(root, "class/dmi/id/sys_vendor"));
  h.product = readAttribute(join(root, "class/dmi/id/product_name"));

  const auto device = resolve(join(root, "class/net/" + name + "/device"));
  // A purely virtual interface has no device link in sysfs; it keeps the machine's maker and
  // product only.
  if (!device) return h;
  const auto rel = below(platform::cleanPath(join(root, "devices")), *device);
  if (!rel || *rel == ".." || rel->starts_with("../")) return h;
  // The last part of the resolved path must look like a PCI address. A device on another bus, such
  // as USB, ends here with its PCI fields empty.
  const std::string slot = platform::baseName(*device);
  if (!pciAddressPattern().matches(slot)) return h;

  h.pciAddress = slot;
  char target[PATH_MAX];
  // readlink adds no terminator, so the text is built from the returned length. A device without a
  // driver has no such link, and the field stays empty.
  if (const ssize_t n = ::readlink(join(*device, "driver").c_str(), target, sizeof target - 1);
      n > 0)
    h.driver = platform::baseName(std::string_view(target, static_cast<std::size_t>(n)));
  h.pciVendor = readAttribute(join(*device, "vendor"));
  h.pciDevice = readAttribute(join(*device, "device"));
  h.firmwareLabel = readAttribute(join(*device, "label"));

  // Adapter numbers are derived only when the maker or product names VMware, since elsewhere the
  // same label or index would not carry that meaning.
  if (!mentionsVMware(h)) return h;
  const unsigned byLabel = labelSlot(h.firmwareLabel);
  const unsigned byIndex = acpiSlot(join(*device, "acpi_index"));
  if (byLabel != 0 && byIndex != 0 && byLabel != byIndex) return h;  // they disagree: say nothing
  // Here the two hints agree or one is missing. The label is named as the source when both exist:
  // Ethernet0 with a top byte of 1 gives "Network Adapter 1" from "firmware-label".
  if (byLabel != 0) {
    h.mappingSource = "firmware-label";
    h.vmwareAdapter = "Network Adapter " + std::to_string(byLabel);
  } else if (byIndex != 0) {
    h.mappingSource = "acpi-index";
    h.vmwareAdapter = "Network Adapter " + std::to_string(byIndex);
  }
  return h;
}

platform::json::Value toValue(const InterfaceHardware& h) {
  platform::json::Value v = platform::json::Value::object();
  // Empty fields are left out, so a missing key means the value is unknown.
  auto put = [&v](const char* key, const std::string& s) {
    if (!s.empty()) v[key] = s;
  };
  put("manufacturer", h.manufacturer);
  put("product", h.product);
  put("pciAddress", h.pciAddress);
  put("driver", h.driver);
  put("pciVendor", h.pciVendor);
  put("pciDevice", h.pciDevice);
  put("firmwareLabel", h.firmwareLabel);
  put("vmwareAdapter", h.vmwareAdapter);
  put("mappingSource", h.mappingSource);
  return v;
}

}  // namespace kiv::hostnetwork
