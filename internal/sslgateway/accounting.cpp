// What runs beside a tunnel: the monitor that re-checks the grant every 5 s and
// sends interim accounting, the tunnel's end, the accounting start and stop, and
// the session time-out announced to the client.
#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <system_error>

#include "sslgateway/packet.h"
#include "sslgateway/server.h"
#include "sslgateway/server_http.h"
#include "sslgateway/session.h"

namespace kiv::sslgateway {

using platform::Status;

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

namespace {

using MonitorClock = std::chrono::steady_clock;

MonitorClock::duration interimPeriod(const Server& srv) {
  return srv.accountingInterval > std::chrono::nanoseconds::zero()
             ? std::chrono::duration_cast<MonitorClock::duration>(srv.accountingInterval)
             : MonitorClock::duration(kDefaultInterim);
}

bool authorised(const Server& srv, const session& s) { return systemNow() < s.g.expires && srv.current(s.g); }

// Runs `task` on a thread of the profile's own; false when none can be had.
bool onThread(Server& srv, std::function<void()> task) {
  srv.accountingThreads.reap();
  try {
    srv.accountingThreads.start([task = std::move(task)] {
      (void)::pthread_setname_np(::pthread_self(), kAccountingThreadName);
      task();
    });
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

// The next alarm of the monitor; after the tunnel's connection has closed it
// comes back at once.
void armMonitor(Server& srv, const std::shared_ptr<session>& s) {
  auto next = srv.accounting != nullptr ? std::min(s->nextCheck, s->nextInterim) : s->nextCheck;
  s->conn->after(next, [srv = &srv, s](Status ready) { srv->monitorSession(s, std::move(ready)); });
}

}  // namespace

void Server::startMonitor(const std::shared_ptr<session>& s) {
  auto now = MonitorClock::now();
  s->nextCheck = now + kCheckPeriod;
  s->nextInterim = now + interimPeriod(*this);
  armMonitor(*this, s);
}

void Server::monitorSession(const std::shared_ptr<session>& s, Status ready) {
  // A failed alarm cannot watch the tunnel any more: it ends as if closed.
  if (ready && !s->stopped()) {
    auto now = MonitorClock::now();
    if (accounting != nullptr && now >= s->nextInterim) {
      // A tick missed while a call ran is not made up for.
      s->nextInterim = std::max(s->nextInterim + interimPeriod(*this), now);
      if (!authorised(*this, *s)) {
        s->stopWithReason("authorization_expired");
      } else {
        // The call waits for its answer, so not on the loop; the monitor goes on
        // from its end. The tunnel's stop cuts the call short.
        auto interim = [this, s] {
          auto totals = accountingTotals(*s);
          auto callCtx = s->life.withTimeout(kAccountingCall);
          if (!accounting->SessionInterim(callCtx, s->g.user, s->g.revision, s->accountingID, formatIPv4(s->address),
                                          totals.inputOctets, totals.outputOctets, totals.seconds)) {
            s->stopWithReason("accounting_failed");
          }
          armMonitor(*this, s);
        };
        if (onThread(*this, interim)) return;
        s->stopWithReason("accounting_failed");
      }
    } else if (now >= s->nextCheck) {
      s->nextCheck = std::max(s->nextCheck + kCheckPeriod, now);
      if (!authorised(*this, *s)) s->stopWithReason("authorization_expired");
    }
    if (!s->stopped()) return armMonitor(*this, s);
  }
  s->stop();
  endWhenIdle(s);
}

void Server::endWhenIdle(const std::shared_ptr<session>& s) {
  {
    std::lock_guard l(s->mu);
    if (s->running > 0) {
      s->endWaiting = true;  // the last callback to leave calls this again
      return;
    }
    s->ended = true;
  }
  // The accounting stop waits for its answer: then the end runs on a thread.
  if (accounting != nullptr && !s->accountingID.empty() && onThread(*this, [this, s] { endSession(s, true); })) {
    return;
  }
  endSession(s, true);
}

}  // namespace kiv::sslgateway
