// What runs beside a tunnel: the monitor that re-checks the grant every 5 s and
// sends interim accounting, the accounting start and stop, and the session
// time-out announced to the client.
#include <algorithm>
#include <chrono>

#include "sslgateway/packet.h"
#include "sslgateway/server.h"
#include "sslgateway/server_http.h"
#include "sslgateway/session.h"

namespace kiv::sslgateway {

namespace {

constexpr auto kCheckPeriod = std::chrono::seconds(5);
constexpr auto kDefaultInterim = std::chrono::seconds(30);
constexpr auto kAccountingCall = std::chrono::seconds(5);
constexpr auto kStopCall = std::chrono::seconds(2);

}  // namespace

accountingTotalsResult accountingTotals(const session& s) {
  auto elapsed = systemNow() - s.started;
  std::uint32_t seconds = 0;
  if (elapsed > SystemTime::duration::zero()) {
    seconds = static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count());
  }
  return {s.inputOctets.load(), s.outputOctets.load(), seconds};
}

std::int64_t Server::advertisedSessionSeconds(const session& s) const {
  if (grantAuth == nullptr) return cfg.SessionSeconds;
  auto left = std::chrono::duration_cast<std::chrono::seconds>(s.g.expires - systemNow()).count();
  return std::max<std::int64_t>(left, 1);
}

bool Server::startAccounting(SessionAccounting* acct, session& s) {
  auto id = token();
  if (!id) return false;
  s.accountingID = std::move(*id);  // from here the stop is due, whatever follows
  auto ctx = s.ctx.withTimeout(kAccountingCall);
  auto started = acct->SessionStart(ctx, s.g.user, s.g.revision, s.accountingID, formatIPv4(s.address));
  return started && current(s.g) && !s.ctx.done();
}

void Server::stopAccounting(SessionAccounting* acct, session& s) {
  auto totals = accountingTotals(s);
  auto ctx = platform::Context::background().withTimeout(kStopCall);
  (void)acct->SessionStop(ctx, s.g.user, s.g.revision, s.accountingID, formatIPv4(s.address),
                          totals.inputOctets, totals.outputOctets, totals.seconds);
}

void Server::monitorSession(const platform::Context& ctx, session& s, SessionAccounting* acct) {
  using Clock = std::chrono::steady_clock;
  const Clock::duration interim = accountingInterval > std::chrono::nanoseconds::zero()
                                      ? std::chrono::duration_cast<Clock::duration>(accountingInterval)
                                      : kDefaultInterim;
  auto nextCheck = Clock::now() + kCheckPeriod;
  auto nextInterim = Clock::now() + interim;
  auto authorised = [&] { return systemNow() < s.g.expires && current(s.g); };
  for (;;) {
    auto next = acct != nullptr ? std::min(nextCheck, nextInterim) : nextCheck;
    // The tunnel's stop ends its context, so this wakes for both.
    if (!ctx.sleep(next - Clock::now())) return;
    auto now = Clock::now();
    if (acct != nullptr && now >= nextInterim) {
      // A tick missed while a call ran is not made up for.
      nextInterim = std::max(nextInterim + interim, now);
      if (!authorised()) return s.stopWithReason("authorization_expired");
      auto totals = accountingTotals(s);
      auto callCtx = ctx.withTimeout(kAccountingCall);
      if (!acct->SessionInterim(callCtx, s.g.user, s.g.revision, s.accountingID, formatIPv4(s.address),
                                totals.inputOctets, totals.outputOctets, totals.seconds)) {
        return s.stopWithReason("accounting_failed");
      }
    } else if (now >= nextCheck) {
      nextCheck = std::max(nextCheck + kCheckPeriod, now);
      if (!authorised()) return s.stopWithReason("authorization_expired");
    }
  }
}

}  // namespace kiv::sslgateway
