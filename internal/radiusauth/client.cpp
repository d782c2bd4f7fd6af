/*
 * Checks passwords against a RADIUS server and reports tunnel sessions to an accounting server,
 * over UDP. An accepted password yields a random grant ID with a limited lifetime; SessionStart
 * needs that grant and records a session, and the interim and stop calls must match the recorded
 * session. Both kinds of request pass through exchange, which authenticates the answer before a
 * caller reads it. The grant and session tables share one mutex, which is not held while a packet
 * is on its way.
 */
#include "radiusauth/client.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "platform/crypto_md5.h"
#include "servicecontext/dial.h"
#include "sslgateway/packet.h"

namespace kiv::radiusauth {

using platform::Result;
using platform::Status;
using Steady = platform::Context::Clock;

namespace {

// Packet codes (RFC 2865, RFC 2866).
constexpr std::uint8_t kAccessRequest = 1;
constexpr std::uint8_t kAccessAccept = 2;
constexpr std::uint8_t kAccessReject = 3;
constexpr std::uint8_t kAccountingRequest = 4;
constexpr std::uint8_t kAccountingResponse = 5;

// Attribute types.
constexpr std::uint8_t kUserName = 1;
constexpr std::uint8_t kUserPassword = 2;
constexpr std::uint8_t kNASIPAddress = 4;
constexpr std::uint8_t kServiceType = 6;
constexpr std::uint8_t kFramedIPAddress = 8;
constexpr std::uint8_t kReplyMessage = 18;
constexpr std::uint8_t kState = 24;
constexpr std::uint8_t kVendorSpecific = 26;
constexpr std::uint8_t kSessionTimeout = 27;
constexpr std::uint8_t kProxyState = 33;
constexpr std::uint8_t kAcctStatusType = 40;
constexpr std::uint8_t kAcctInputOctets = 42;
constexpr std::uint8_t kAcctOutputOctets = 43;
constexpr std::uint8_t kAcctSessionId = 44;
constexpr std::uint8_t kAcctAuthentic = 45;
constexpr std::uint8_t kAcctSessionTime = 46;
constexpr std::uint8_t kAcctInputGigawords = 52;
constexpr std::uint8_t kAcctOutputGigawords = 53;
constexpr std::uint8_t kEAPMessage = 79;
constexpr std::uint8_t kMessageAuthenticator = 80;

constexpr std::uint32_t kServiceLogin = 1;
constexpr std::uint32_t kServiceNASPrompt = 7;
constexpr std::uint32_t kAcctAuthenticRADIUS = 1;
constexpr std::uint32_t kVendorCisco = 9;
constexpr std::uint8_t kCiscoAVPair = 1;

// Code (1 byte), identifier (1), length (2) and authenticator (16); attributes start at this
// offset.
constexpr std::size_t kHeader = 20;
constexpr std::size_t kMaxPacket = 4096;
// pap pads 72 bytes to 80, which still fits the one-byte length of an attribute.
constexpr std::size_t kMaxPassword = 72;
constexpr std::size_t kMaxSessionId = 128;
constexpr int kGrantIdDraws = 4;
// How long one wait for the answer lasts before the caller's context is looked at again.
constexpr auto kPollSlice = std::chrono::milliseconds(50);

// One error for whatever went wrong, so a caller can't tell a refused argument from a timeout or a
// bad answer.
std::unexpected<platform::Error> failed() { return std::unexpected(errExchange()); }

// ^[A-Za-z0-9][A-Za-z0-9_.@-]{0,127}$
bool validUser(std::string_view u) {
  auto alnum = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  };
  if (u.empty() || u.size() > 128 || !alnum(u[0])) return false;
  return std::all_of(u.begin() + 1, u.end(), [&](char c) {
    return alnum(c) || c == '_' || c == '.' || c == '@' || c == '-';
  });
}

// The caller must make sure that four bytes exist at `at`. The cast to an unsigned byte keeps
// values from 0x80 up from being sign-extended over the higher bits.
std::uint32_t be32(std::string_view b, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<std::uint8_t>(b[at + i]);
  return v;
}

std::string u32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}

// The length byte counts the type and itself, so a value may have at most 253 bytes before it
// wraps. The callers stay below that: user names and session IDs end at 128 bytes and hidden
// passwords at 80.
void attribute(std::string& packet, std::uint8_t type, std::string_view value) {
  packet += static_cast<char>(type);
  packet += static_cast<char>(value.size() + 2);
  packet += value;
}

// Must run after the last attribute and before any digest is computed, because the digests cover
// the length field.
void setLength(std::string& packet) {
  packet[2] = static_cast<char>(packet.size() >> 8);
  packet[3] = static_cast<char>(packet.size() & 0xff);
}

// The 20-byte header: `code`, a random identifier, the length still zero and a
// random authenticator.
Result<std::string> newPacket(std::uint8_t code) {
  // One byte for the identifier and sixteen for the authenticator. Accounting overwrites the
  // latter with zeros and keeps only the random identifier.
  auto r = platform::randomBytes(17);
  if (!r) return failed();
  std::string p(kHeader, '\0');
  p[0] = static_cast<char>(code);
  p[1] = (*r)[0];
  p.replace(4, 16, std::string_view(*r).substr(1));
  return p;
}

// Wipes a packet that holds a hidden password when the check ends, however it ends.
struct WipeOnExit {
  std::string& s;
  ~WipeOnExit() { platform::wipe(s); }
};

// The value is a view into the packet, so it must not outlive that buffer.
struct Attr {
  std::uint8_t type;
  std::string_view value;
};

// Calls `f` for each attribute of a packet whose layout `exchange` has checked.
template <class F>
void eachAttribute(std::string_view packet, F f) {
  // Reads the length without checks: a length below 2 would underflow the size of the value, and 0
  // would loop forever. answerValid refuses both.
  for (std::size_t at = kHeader; at < packet.size();) {
    auto len = static_cast<std::uint8_t>(packet[at + 1]);
    f(Attr{static_cast<std::uint8_t>(packet[at]), packet.substr(at + 2, len - 2)});
    at += len;
  }
}

// The Cisco av-pair "shell:priv-lvl=N" with N from 0 to 15, and nothing else.
bool ciscoPrivilege(std::string_view v) {
  // The value holds four vendor bytes, then a type, a length and the text. That length counts from
  // its own type byte, so requiring it to equal the size minus 4 admits exactly one pair. For
  // "shell:priv-lvl=15" the text has 17 bytes, the length is 19 and the whole value has 23.
  if (v.size() < 6 || be32(v, 0) != kVendorCisco ||
      static_cast<std::uint8_t>(v[4]) != kCiscoAVPair ||
      static_cast<std::size_t>(static_cast<std::uint8_t>(v[5])) != v.size() - 4)
    return false;
  constexpr std::string_view prefix = "shell:priv-lvl=";
  auto text = v.substr(6);
  if (!text.starts_with(prefix)) return false;
  auto digits = text.substr(prefix.size());
  if (digits.empty()) return false;
  unsigned level = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    level = level * 10 + static_cast<unsigned>(c - '0');
    // Tested after each digit, so a long number is refused before it can overflow: "16" gives 1,
    // then 16, and fails. Leading zeros pass.
    if (level > 15) return false;
  }
  return true;
}

// Layout, identifier, code, Response Authenticator and Message-Authenticator of
// an answer to `request`.
bool answerValid(std::string_view a, std::string_view request, std::string_view secret,
                 bool access) {
  // The size test comes first because the header bytes are read by index from here on. The
  // identifier must be the one the request carried.
  if (a.size() < kHeader || a.size() > kMaxPacket || a[1] != request[1]) return false;
  // The stated length must equal the datagram's size, so neither truncated answers nor trailing
  // bytes get through.
  if ((static_cast<std::size_t>(static_cast<std::uint8_t>(a[2])) << 8 |
       static_cast<std::uint8_t>(a[3])) != a.size())
    return false;
  auto code = static_cast<std::uint8_t>(a[0]);
  if (access ? code != kAccessAccept && code != kAccessReject : code != kAccountingResponse)
    return false;

  bool seen[256] = {};
  std::size_t authenticatorAt = 0;
  for (std::size_t at = kHeader; at < a.size();) {
    if (at + 2 > a.size()) return false;
    auto type = static_cast<std::uint8_t>(a[at]);
    auto len = static_cast<std::uint8_t>(a[at + 1]);
    if (type == 0 || len < 2 || at + len > a.size()) return false;
    // The requests built here carry none of these three, and there is no further round in which a
    // State or an EAP message could be used.
    if (type == kState || type == kProxyState || type == kEAPMessage) return false;
    // Only Reply-Message and Vendor-Specific may repeat. For the others a second copy would leave
    // it open which one counts, as with two Session-Timeout values.
    if (seen[type] && type != kReplyMessage && type != kVendorSpecific) return false;
    seen[type] = true;
    if (type == kMessageAuthenticator) {
      if (len != 18) return false;
      authenticatorAt = at + 2;
    }
    at += len;
  }

  // The Response Authenticator is the MD5 of the answer with the request's authenticator in place
  // of its own, followed by the secret. This ties the answer to this very request as well as to
  // the secret.
  auto expected = platform::md5({a.substr(0, 4), request.substr(4, 16), a.substr(kHeader), secret});
  if (!platform::constantTimeEqual(expected, a.substr(4, 16))) return false;

  // Offset 0 lies in the header and so can stand for "absent". An accounting answer must not carry
  // a Message-Authenticator, while an access answer must.
  if (!access) return authenticatorAt == 0;
  if (authenticatorAt == 0) return false;
  std::string copy(a);
  // The HMAC was taken over the packet with the request's authenticator in the header and sixteen
  // zero bytes in its own place, so both are restored in a copy first.
  copy.replace(4, 16, request.substr(4, 16));
  copy.replace(authenticatorAt, 16, 16, '\0');
  return platform::constantTimeEqual(platform::hmacMD5(secret, copy),
                                     a.substr(authenticatorAt, 16));
}

// The lease an Access-Accept allows, or nothing when an attribute breaks its rule.
std::optional<std::chrono::seconds> acceptLease(std::string_view answer) {
  // kGrantLease is the ceiling: a Session-Timeout can shorten the lease but not lengthen it.
  std::chrono::seconds lease = kGrantLease;
  bool ok = true;
  eachAttribute(answer, [&](Attr a) {
    switch (a.type) {
      case kServiceType:
        ok = ok && a.value.size() == 4 &&
             (be32(a.value, 0) == kServiceLogin || be32(a.value, 0) == kServiceNASPrompt);
        break;
      case kReplyMessage:
      case kMessageAuthenticator:
        break;
      case kVendorSpecific:
        ok = ok && ciscoPrivilege(a.value);
        break;
      case kSessionTimeout:
        // A timeout of zero refuses the login; it is not taken to mean "no limit".
        if (a.value.size() != 4 || be32(a.value, 0) == 0) {
          ok = false;
        } else {
          lease = std::min(lease, std::chrono::seconds(be32(a.value, 0)));
        }
        break;
      // An attribute without a rule here turns the accept into a refusal, so the server can't set
      // a condition that would go unnoticed.
      default:
        ok = false;
    }
  });
  if (!ok) return std::nullopt;
  return lease;
}

}  // namespace

platform::SecretBytes pap(std::string_view password, std::string_view secret,
                          std::string_view requestAuthenticator) {
  // Rounds up to whole 16-byte blocks, with one block at least: 0 and 16 give 16, 17 gives 32, 72
  // gives 80.
  std::size_t n = std::max<std::size_t>(16, (password.size() + 15) / 16 * 16);
  platform::SecretBytes out(n);
  std::copy(password.begin(), password.end(), out.data());
  // Hidden in place: no clear copy outlives the loop.
  std::string_view previous = requestAuthenticator;
  // The first block is XORed with MD5(secret, request authenticator), each later one with
  // MD5(secret, previous hidden block). `previous` is a view of `out`, so a block must be fully
  // hidden before the next digest is taken.
  for (std::size_t i = 0; i < n; i += 16) {
    std::string b = platform::md5({secret, previous});
    for (std::size_t j = 0; j < 16; ++j) out.data()[i + j] ^= static_cast<std::uint8_t>(b[j]);
    platform::wipe(b);
    previous = out.view().substr(i, 16);
  }
  return out;
}

// Checks nothing itself; the limits on the secret and the configuration are enforced in New.
Client::Client(platform::SecretBytes secret, Config config)
    : config_(std::move(config)),
      secret_(std::move(secret)),
      now_([] { return SystemTime(std::chrono::system_clock::now()); }) {}

Result<std::shared_ptr<Client>> Client::New(std::string_view secret, Config config) {
  if (!ValidateConfig(config) || secret.size() < 16 || secret.size() > 256) return failed();
  // Zero selects the default of two seconds. It is replaced after validation, so exchange doesn't
  // run with a zero timeout.
  if (config.TimeoutSeconds == 0) config.TimeoutSeconds = 2;
  return std::make_shared<Client>(platform::SecretBytes(secret), std::move(config));
}

// Sends the packet once and waits for one answer, without retransmission. On success the layout
// and authenticity have been checked, which is what lets callers read the code byte and walk the
// attributes directly.
Result<std::string> Client::exchange(const platform::Context& ctx, std::string_view packet,
                                     const std::string& server, bool access) {
  // fetch_add returns the count before this call, so two threads can't both take the last slot. A
  // refused call must undo its own increment, since the Release guard doesn't exist yet.
  if (slots_.fetch_add(1) >= kSlots) {
    slots_.fetch_sub(1);
    return failed();
  }
  struct Release {
    std::atomic<int>& n;
    ~Release() { n.fetch_sub(1); }
  } release{slots_};

  auto limited = ctx.withTimeout(std::chrono::seconds(config_.TimeoutSeconds));
  servicecontext::Dialer dialer(config_.SourceVRF);
  dialer.setLocalAddress(config_.SourceAddress);
  auto fd = dialer.dial(limited, "udp4", server);
  if (!fd) return failed();

  if (::send(fd->get(), packet.data(), packet.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(packet.size()))
    return failed();

  // One byte more than the largest answer, so an oversized one shows itself.
  std::string answer(kMaxPacket + 1, '\0');
  auto until = *limited.deadline();
  for (;;) {
    if (limited.done()) return failed();
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Steady::now());
    // The lower bound matters: once the deadline has passed the difference is negative, and poll
    // treats a negative timeout as "wait forever".
    left = std::clamp(left, std::chrono::milliseconds(0), std::chrono::milliseconds(kPollSlice));
    pollfd p{fd->get(), POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno != EINTR) return failed();
    if (ready <= 0) continue;
    // Doesn't block even if the datagram poll announced is gone by now; EAGAIN then leads back to
    // the wait, where the deadline is checked.
    ssize_t n = ::recv(fd->get(), answer.data(), answer.size(), MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    // The first datagram decides; an ICMP refusal ends the wait too.
    if (n < 0) return failed();
    // An empty datagram becomes an empty answer and one of 4097 bytes stays over the limit;
    // answerValid refuses both by size.
    answer.resize(static_cast<std::size_t>(n));
    break;
  }
  if (!answerValid(answer, packet, secret_.view(), access)) return failed();
  return answer;
}

std::optional<std::uint64_t> Client::VerifyPasswordContext(const platform::Context& ctx,
                                                           std::string_view user,
                                                           std::string_view password) {
  // A zero byte is refused because PAP pads with zeros, so a password ending in one would look
  // like the shorter password. Bad input stops here, before a packet is sent.
  if (!validUser(user) || password.empty() || password.size() > kMaxPassword ||
      password.find('\0') != std::string_view::npos || ctx.done())
    return std::nullopt;

  auto request = newPacket(kAccessRequest);
  if (!request) return std::nullopt;
  std::string& packet = *request;
  // Declared after `request`, so it is destroyed first and wipes the string while that still
  // exists.
  WipeOnExit wipePacket{packet};
  {
    auto hidden = pap(password, secret_.view(), std::string_view(packet).substr(4, 16));
    attribute(packet, kUserName, user);
    attribute(packet, kUserPassword, hidden.view());
  }
  attribute(packet, kNASIPAddress, u32(*sslgateway::parseIPv4(config_.SourceAddress)));
  attribute(packet, kServiceType, u32(kServiceNASPrompt));
  // Must stay the last attribute: the HMAC is written over the final 16 bytes of the packet. It is
  // computed with these bytes zero and the length already set, so add new attributes above this
  // line.
  attribute(packet, kMessageAuthenticator, std::string(16, '\0'));
  setLength(packet);
  packet.replace(packet.size() - 16, 16, platform::hmacMD5(secret_.view(), packet));

  auto answer = exchange(ctx, packet, config_.AuthAddress, true);
  if (!answer || static_cast<std::uint8_t>((*answer)[0]) != kAccessAccept) return std::nullopt;
  auto lease = acceptLease(*answer);
  if (!lease) return std::nullopt;

  // Taken only now, so that a slow server doesn't hold up the other grant and session calls.
  std::lock_guard lock(mu_);
  auto now = now_();
  // Expired grants go before the count is compared, or they would use up room for new logins. The
  // context is asked again because the caller may have given up during the exchange.
  std::erase_if(grants_, [&](const auto& g) { return g.second.expires <= now; });
  if (grants_.size() >= kMaxGrants || ctx.done()) return std::nullopt;
  for (int i = 0; i < kGrantIdDraws; ++i) {
    auto r = platform::randomBytes(8);
    if (!r) return std::nullopt;
    std::uint64_t id = std::uint64_t{be32(*r, 0)} << 32 | be32(*r, 4);
    // Zero is not handed out as an ID, and an ID in use is drawn again so that it can't take over
    // another user's grant. After four failed draws the login is refused.
    if (id == 0 || grants_.contains(id)) continue;
    grants_.emplace(id, Grant{std::string(user), now + *lease});
    return id;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> Client::VerifyPassword(std::string_view user,
                                                    std::string_view password) {
  return VerifyPasswordContext(platform::Context::background(), user, password);
}

std::optional<std::uint64_t> Client::ActiveRevision(std::string_view, bool) { return std::nullopt; }

// The caller must hold mu_. An expired grant is erased on sight, whereas one that belongs to
// another user is left alone. The expiry moment itself already counts as expired, as in the sweep
// at login.
bool Client::activeGrantLocked(std::string_view user, std::uint64_t grantId) {
  auto it = grants_.find(grantId);
  if (it == grants_.end()) return false;
  if (now_() >= it->second.expires) {
    grants_.erase(it);
    return false;
  }
  return it->second.user == user;
}

// Grants here come only from password checks, so a certificate login can't have one.
bool Client::ActiveGrant(std::string_view user, std::uint64_t grantId, bool certificate) {
  if (certificate) return false;
  std::lock_guard lock(mu_);
  return activeGrantLocked(user, grantId);
}

// Returns the default SystemTime for an unknown, foreign or expired grant. Unlike
// activeGrantLocked it leaves the expired entry in the table.
SystemTime Client::GrantDeadline(std::string_view user, std::uint64_t grantId) {
  std::lock_guard lock(mu_);
  auto it = grants_.find(grantId);
  if (it == grants_.end() || it->second.user != user || now_() >= it->second.expires)
    return SystemTime{};
  return it->second.expires;
}

Status Client::SessionStart(const platform::Context& ctx, std::string_view user,
                            std::uint64_t grantId, std::string_view sessionId,
                            std::string_view address) {
  {
    // The block ends the lock before account is called, which may wait for the server until the
    // timeout. If that call fails the caller gets an error although the session is recorded, and
    // only SessionStop removes it.
    std::lock_guard lock(mu_);
    if (!activeGrantLocked(user, grantId) || sessions_.size() >= kMaxSessions ||
        sessions_.contains(sessionId))
      return failed();
    // Kept even when the Start is lost, so the tunnel's Stop still finds it.
    sessions_.emplace(std::string(sessionId),
                      Session{std::string(user), std::string(address), grantId});
  }
  return account(ctx, user, sessionId, address, AcctStatus::Start, 0, 0, 0);
}

Status Client::SessionInterim(const platform::Context& ctx, std::string_view user,
                              std::uint64_t grantId, std::string_view sessionId,
                              std::string_view address, std::uint64_t inputOctets,
                              std::uint64_t outputOctets, std::uint32_t seconds) {
  {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(sessionId);
    // User, address and grant must all equal what SessionStart stored, and the grant must still be
    // live. Once the lease has run out, interim reports fail while SessionStop still works.
    if (it == sessions_.end() ||
        it->second != Session{std::string(user), std::string(address), grantId} ||
        !activeGrantLocked(user, grantId))
      return failed();
  }
  return account(ctx, user, sessionId, address, AcctStatus::InterimUpdate, inputOctets,
                 outputOctets, seconds);
}

Status Client::SessionStop(const platform::Context& ctx, std::string_view user,
                           std::uint64_t grantId, std::string_view sessionId,
                           std::string_view address, std::uint64_t inputOctets,
                           std::uint64_t outputOctets, std::uint32_t seconds) {
  {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(sessionId);
    if (it == sessions_.end() ||
        it->second != Session{std::string(user), std::string(address), grantId})
      return failed();
    // Removed before the report is sent, so a Stop that gets no answer can't be repeated: a second
    // call finds no session and fails.
    sessions_.erase(it);
    // A grant serves one tunnel; an expired one is stopped all the same.
    grants_.erase(grantId);
  }
  return account(ctx, user, sessionId, address, AcctStatus::Stop, inputOctets, outputOctets,
                 seconds);
}

Status Client::account(const platform::Context& ctx, std::string_view user,
                       std::string_view sessionId, std::string_view address, AcctStatus status,
                       std::uint64_t inputOctets, std::uint64_t outputOctets,
                       std::uint32_t seconds) {
  auto framed = sslgateway::parseIPv4(address);
  if (!validUser(user) || sessionId.empty() || sessionId.size() > kMaxSessionId || !framed)
    return failed();
  auto request = newPacket(kAccountingRequest);
  if (!request) return failed();
  std::string& packet = *request;
  // An accounting request's authenticator is not random but a digest of the packet, computed with
  // these sixteen bytes zero.
  packet.replace(4, 16, 16, '\0');
  attribute(packet, kUserName, user);
  attribute(packet, kNASIPAddress, u32(*sslgateway::parseIPv4(config_.SourceAddress)));
  attribute(packet, kServiceType, u32(kServiceNASPrompt));
  attribute(packet, kFramedIPAddress, u32(*framed));
  attribute(packet, kAcctStatusType, u32(static_cast<std::uint32_t>(status)));
  attribute(packet, kAcctSessionId, sessionId);
  attribute(packet, kAcctAuthentic, u32(kAcctAuthenticRADIUS));
  // Each 64-bit counter is split in two: the low 32 bits go here and the number of full 2^32 units
  // into the Gigawords attribute. 5368709120 octets are sent as 1073741824 and 1.
  attribute(packet, kAcctInputOctets, u32(static_cast<std::uint32_t>(inputOctets)));
  attribute(packet, kAcctOutputOctets, u32(static_cast<std::uint32_t>(outputOctets)));
  attribute(packet, kAcctInputGigawords, u32(static_cast<std::uint32_t>(inputOctets >> 32)));
  attribute(packet, kAcctOutputGigawords, u32(static_cast<std::uint32_t>(outputOctets >> 32)));
  attribute(packet, kAcctSessionTime, u32(seconds));
  setLength(packet);
  // The digest covers the finished packet followed by the secret, so nothing may be added or
  // changed after it. The argument is evaluated before replace writes, so the zeros are still in
  // place.
  packet.replace(4, 16, platform::md5({packet, secret_.view()}));
  // Only the fact of a valid answer counts; its content is dropped.
  KIV_TRY(exchange(ctx, packet, config_.AcctAddress, false));
  return {};
}

}  // namespace kiv::radiusauth
