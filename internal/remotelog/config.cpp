/*
 * Checks remote syslog settings and TLS certificates and writes the rsyslog forwarding action for
 * them. Render validates the settings itself before it emits text, but it never sees the
 * certificates: it gets only their directory and whether a client pair is used, so
 * Material::Validate is a separate step for the caller. Both types also convert to and from JSON
 * under the same member names.
 */
#include "remotelog/config.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include "platform/text.h"
#include "platform/x509.h"

namespace kiv::remotelog {

namespace json = platform::json;
using platform::fail;
using platform::Status;

namespace {

constexpr std::size_t kCALimit = 65536;
constexpr std::size_t kClientLimit = 32768;

bool alnum(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// ^[A-Za-z0-9](?:[A-Za-z0-9-]{0,61}[A-Za-z0-9])?$
bool validLabel(std::string_view l) {
  if (l.empty() || l.size() > 63 || !alnum(l.front()) || !alnum(l.back())) return false;
  for (char c : l)
    if (!alnum(c) && c != '-') return false;
  return true;
}

// ^[A-Za-z0-9][A-Za-z0-9_.-]{0,14}$
bool validVRF(std::string_view v) {
  if (v.empty() || v.size() > 15 || !alnum(v.front())) return false;
  for (char c : v)
    if (!alnum(c) && c != '_' && c != '.' && c != '-') return false;
  return true;
}

// Takes a std::string because inet_pton needs a terminated string. It returns 1 only for a
// complete address, so IPv6 is accepted bare, as in "2001:db8::1", and not in brackets.
bool addressLiteral(const std::string& s) {
  in_addr a4{};
  in6_addr a6{};
  return inet_pton(AF_INET, s.c_str(), &a4) == 1 || inet_pton(AF_INET6, s.c_str(), &a6) == 1;
}

// A RainerScript string literal: a backslash before a quote or backslash and
// an octal escape for a control character (rsyslog knows no \x or \n form in
// an object's parameters). Validated settings hold none of these; the material
// directory is not a setting.
std::string rsyslogString(std::string_view v) {
  std::string out = "\"";
  // Unsigned matters here: where char is signed, bytes from 0x80 up would be negative, compare
  // below 0x20 and have the bytes of UTF-8 text escaped.
  for (unsigned char c : v) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      out += '\\';
      // Three octal digits, highest first. A newline is 10, giving 0, 1 and 2, so it is written as
      // \012; 0x7f becomes \177.
      out += static_cast<char>('0' + (c >> 6));
      out += static_cast<char>('0' + ((c >> 3) & 7));
      out += static_cast<char>('0' + (c & 7));
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

}  // namespace

bool ValidHost(std::string_view s) {
  if (s.empty() || s.size() > 253) return false;
  if (platform::trimSpace(s).size() != s.size()) return false;
  // Tried before the label loop, because the colons of an IPv6 address would fail there.
  if (addressLiteral(std::string(s))) return true;
  for (std::size_t start = 0;;) {
    const auto dot = s.find('.', start);
    if (!validLabel(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start)))
      return false;
    // The last label has just passed. A name ending in a dot does not stop here: one more round
    // sees an empty label and refuses it.
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// Reports the first problem found. Disabled settings are checked too, so a bad port fails even
// while forwarding is off; the one relief is that the host may then be empty.
Status Config::Validate() const {
  if (Transport != "udp" && Transport != "tcp" && Transport != "tls") return fail("Choose UDP, TCP or TLS syslog");
  if (Port < 1 || Port > 65535) return fail("Enter a port from 1 through 65535");
  if (Severity < 0 || Severity > 7) return fail("Choose a valid severity threshold");
  if (!VRF.empty() && !validVRF(VRF)) return fail("Choose a configured VRF");
  if ((!Host.empty() && !ValidHost(Host)) || (Enabled && Host.empty()))
    return fail("Enter a receiver IP address or hostname without a URL or port");
  if (!ServerName.empty() && !ValidHost(ServerName))
    return fail("Enter the TLS receiver certificate name or IP address");
  return {};
}

// Checks a CA bundle and an optional client pair at the given time. Sizes come first, so oversized
// input is never parsed.
Status Material::Validate(platform::SystemTime now) const {
  if (CA.size() > kCALimit || Certificate.size() > kClientLimit || PrivateKey.size() > kClientLimit)
    return fail("Certificate upload is too large");
  auto blocks = platform::readPEMBlocks(CA);
  if (!blocks) return fail("Upload a PEM CA certificate bundle");
  // One unsuitable block refuses the whole bundle, whether it is a private key, a certificate that
  // is not a CA or one outside its validity period.
  for (const auto& b : *blocks) {
    if (b.type != "CERTIFICATE") return fail("Upload a PEM CA certificate bundle");
    auto cert = platform::parseCertificateDER(b.body);
    if (!cert || !cert->isCA() || !cert->validAt(now)) return fail("Upload currently valid CA certificates");
  }
  // Needed because the loop above accepts a bundle with no blocks.
  if (blocks->empty()) return fail("Upload the receiver's trusted CA certificate");
  if (Certificate.empty() != PrivateKey.empty())
    return fail("Mutual TLS requires both a client certificate and its private key");
  // Both are empty here, as the previous check refused a lone half. TLS is then used without a
  // client certificate.
  if (Certificate.empty()) return {};
  auto leaf = platform::parseCertificatePEM(Certificate);
  auto key = platform::parsePrivateKeyPEM(PrivateKey);
  if (!leaf || !key || !key->matches(*leaf)) return fail("Client certificate and private key do not match");
  if (leaf->isCA() || !leaf->validAt(now)) return fail("Upload a currently valid client certificate");
  if (!leaf->permitsClientAuth()) return fail("Client certificate must permit TLS client authentication");
  return {};
}

// Returns an empty string for valid but disabled settings, which differs from the error returned
// for invalid ones. The action is built piece by piece, with optional parameters added only where
// the transport or settings call for them.
platform::Result<std::string> Render(const Config& c, std::string_view materialDir, bool client) {
  KIV_TRY(c.Validate());
  if (!c.Enabled) return std::string();
  const bool tls = c.Transport == "tls";
  const std::string dir(materialDir);
  std::string t;
  t += kMarker;
  t += "\n";
  // Lower syslog numbers are more severe, so a setting of 3 forwards severities 0 to 3.
  t += "if ($syslogseverity <= " + std::to_string(c.Severity) + ") then {\n";
  // TLS is named as "tcp" here, because omfwd adds encryption through the stream driver parameters
  // further down.
  t += " action(name=\"kiv_remote\" type=\"omfwd\" target=" + rsyslogString(c.Host) +
       " port=" + rsyslogString(std::to_string(c.Port)) + " protocol=" + rsyslogString(tls ? "tcp" : c.Transport) +
       " template=\"RSYSLOG_SyslogProtocol23Format\"\n";
  if (!c.VRF.empty()) t += " Device=" + rsyslogString(c.VRF) + "\n";
  // Octet counting sends each message's length ahead of it, so a line break inside a message does
  // not split it on a stream. UDP needs neither setting.
  if (c.Transport != "udp") t += " TCP_Framing=\"octet-counted\" KeepAlive=\"on\"\n";
  if (tls) {
    t += " StreamDriver=\"gtls\" StreamDriverMode=\"1\" StreamDriverAuthMode=\"x509/name\""
         " StreamDriverPermittedPeers=" + rsyslogString(c.ServerName.empty() ? c.Host : c.ServerName) + "\n";
    t += " StreamDriver.CAFile=" + rsyslogString(dir + "/ca.pem") + "\n";
    t += " StreamDriver.PrioritizeSAN=\"on\" gnutlsPriorityString=\"NORMAL:-VERS-ALL:+VERS-TLS1.3:+VERS-TLS1.2\"\n";
    if (client)
      t += " StreamDriver.CertFile=" + rsyslogString(dir + "/client.pem") + " StreamDriver.KeyFile=" +
           rsyslogString(dir + "/client-key.pem") + "\n";
  }
  // The file name lets the memory queue spill to disk, up to 64 MB. Retries go on without limit
  // while the receiver is down, and a zero enqueue timeout drops messages when the queue is full
  // instead of holding up local logging.
  t += " queue.type=\"LinkedList\" queue.filename=\"kiv-remote\" queue.maxdiskspace=\"64m\""
       " queue.saveonshutdown=\"on\" queue.size=\"10000\" queue.timeoutEnqueue=\"0\""
       " action.resumeRetryCount=\"-1\" action.reportSuspension=\"on\"\n";
  t += " )\n}\n";
  return t;
}

Status decodeValue(const json::Value& v, Config& out, const json::DecodeOptions& o) {
  return json::readObject(v, o,
                          {json::member("enabled", out.Enabled), json::member("host", out.Host),
                           json::member("port", out.Port), json::member("transport", out.Transport),
                           json::member("vrf", out.VRF), json::member("severity", out.Severity),
                           json::member("serverName", out.ServerName)});
}

Status decodeValue(const json::Value& v, Material& out, const json::DecodeOptions& o) {
  return json::readObject(v, o,
                          {json::member("ca", out.CA), json::member("certificate", out.Certificate),
                           json::member("privateKey", out.PrivateKey)});
}

json::Value toValue(const Config& c) {
  return {{"enabled", c.Enabled}, {"host", c.Host},         {"port", c.Port},
          {"transport", c.Transport}, {"vrf", c.VRF}, {"severity", c.Severity},
          {"serverName", c.ServerName}};
}

// The result contains the private key in readable form, so it needs the same protection as the
// key.
json::Value toValue(const Material& m) {
  return {{"ca", m.CA}, {"certificate", m.Certificate}, {"privateKey", m.PrivateKey}};
}

}  // namespace kiv::remotelog
