// The profile group: its checks at start-up, the shared state it wires, the front
// that picks a member for each request, and running and closing all members.
#include "sslgateway/profiles.h"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/crypto.h"
#include "sslgateway/server_http.h"
#include "sslgateway/shared_pool.h"

namespace kiv::sslgateway {

namespace http = platform::http;
using platform::fail;
using platform::Result;
using platform::Status;

namespace {

// Bound of 16 KiB on the login body that ServeHTTP reads before it knows the member; a longer one
// is answered with 400.
constexpr std::size_t kMaxAuthBody = 16384;

// Folds ASCII letters only and leaves other bytes alone, so the result does not depend on the
// locale. It serves to find clashing names, not to route requests.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

bool ValidProfileName(std::string_view name) { return validDisplayName(name, 64); }

// Compares each member with the earlier ones, then ties them all to the first member's lock,
// challenges and attempts.
Result<std::shared_ptr<Profiles>> NewProfiles(std::vector<std::shared_ptr<Server>> servers) {
  if (servers.empty() || servers.size() > kMaxProfiles) return fail("one through sixteen SSL profiles required");
  for (const auto& m : servers) {
    if (!m) continue;  // refused below with the name rule
    std::lock_guard l(*m->mu);
    if (!m->sessions->empty()) return fail("cannot regroup active SSL sessions");
    // Each member starts with a fresh table, so tables are shared only where the pool comparison
    // below decides it.
    m->poolSessions = std::make_shared<sessionTable>();
  }
  std::vector<std::string> names;
  std::vector<std::string> lowered;
  for (std::size_t i = 0; i < servers.size(); ++i) {
    const auto& m = servers[i];
    if (!m || !ValidProfileName(m->cfg.ProfileName)) return fail("unique SSL profile names required");
    std::string low = lower(m->cfg.ProfileName);
    for (const auto& earlier : lowered) {
      if (earlier == low) return fail("unique SSL profile names required");
    }
    lowered.push_back(std::move(low));
    names.push_back(m->cfg.ProfileName);
    // Used without a check, so the pool addresses must already be valid text when a Server gets
    // here.
    const IPv4 start = *parseIPv4(m->cfg.PoolStart);
    const IPv4 end = *parseIPv4(m->cfg.PoolEnd);
    for (std::size_t j = 0; j < i; ++j) {
      const auto& c = servers[j];
      const IPv4 cStart = *parseIPv4(c->cfg.PoolStart);
      const IPv4 cEnd = *parseIPv4(c->cfg.PoolEnd);
      const bool sameDomain = !m->cfg.PacketDomain.empty() && m->cfg.PacketDomain == c->cfg.PacketDomain;
      // Both ends belong to a pool: .10 to .20 overlaps .20 to .30, while .10 to .19 does not.
      if (!(end < cStart || cEnd < start)) {
        if (!sameDomain || !SharedPoolPolicy(m->cfg, c->cfg) || m->device.get() != c->device.get()) {
          return fail("overlapping SSL pools require the same prepared packet domain and policy");
        }
        // The earlier member may have taken its table from one before it, so a chain of members
        // ends on one table. sharedDevice keeps Run from starting a second reader on the device.
        m->poolSessions = c->poolSessions;
        m->deviceWrite = c->deviceWrite;
        m->sharedDevice = true;
      } else if (sameDomain) {
        return fail("a shared packet domain requires an identical client pool");
      }
    }
  }
  const auto& first = servers.front();
  for (const auto& m : servers) {
    m->cfg.profileNames = names;
    // From here on, locking one member's mu locks the whole group.
    m->mu = first->mu;
    m->challenges = first->challenges;
    m->attempts = first->attempts;
  }
  auto group = std::make_shared<Profiles>();
  group->members = std::move(servers);
  return group;
}

void Profiles::ServeHTTP(http::Response& w, http::Request& r) {
  w.setHeader("Cache-Control", "no-store");
  if (r.path() == kDiscoveryPath) return discovery(w, r);
  if (r.method() == "CONNECT") {
    auto cookies = http::cookieValues(r.headers(), "webvpn");
    if (!cookies.empty()) {
      for (const auto& m : members) {
        bool holds = false;
        {
          // Held only for the lookup: the lock is common to all members, so keeping it while one
          // serves a tunnel would block the others.
          std::lock_guard l(*m->mu);
          holds = m->tickets.contains(cookies.front());
        }
        if (holds) return m->ServeHTTP(w, r);
      }
    }
    return answerError(w, 401, "Authentication required");
  }
  if (r.method() == "POST" && r.path() == "/") {
    const auto& body = r.readBody(kMaxAuthBody);
    if (body.error || body.exceeded) return answerError(w, 400, "Invalid authentication request");
    // No value means an unreadable request and gives 400; an empty name selects the first member.
    auto group = authRequestGroup(body.bytes);
    if (!group) {
      platform::wipe(const_cast<std::string&>(body.bytes));
      return answerError(w, 400, "Invalid authentication request");
    }
    std::shared_ptr<Server> chosen = group->empty() ? members.front() : nullptr;
    for (const auto& m : members) {
      // The match is exact although names must differ by more than case, so "sales" does not
      // select "Sales".
      if (!chosen && m->cfg.ProfileName == *group) chosen = m;
    }
    if (!chosen) {
      platform::wipe(const_cast<std::string&>(body.bytes));
      return answerError(w, 401, "Authentication failed");
    }
    // The member reads the same body again from the request.
    chosen->ServeHTTP(w, r);
    // Wiped only now because the member needed the bytes; the const_cast reaches the request's own
    // buffer.
    platform::wipe(const_cast<std::string&>(body.bytes));
    return;
  }
  answerError(w, 404, "404 page not found");
}

Status Profiles::Run(const platform::Context& ctx) {
  auto readers = ctx.withCancel();
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Status> first;
  std::vector<std::thread> tasks;
  for (const auto& m : members) {
    if (m->sharedDevice) continue;
    // m is copied to keep the Server alive in the thread; the locals taken by reference stay valid
    // because the threads are joined before Run returns.
    tasks.emplace_back([&, m] {
      Status s = m->Run(readers);
      std::lock_guard l(mu);
      // The first reader to end decides the result, even when it ends without an error.
      if (!first) first = std::move(s);
      cv.notify_all();
    });
  }
  // Wakes the wait below when ctx ends.
  auto watch = ctx.withCancel();
  std::thread watcher([&] {
    while (!watch.done()) (void)watch.sleep(std::chrono::hours(1));
    // Taking mu keeps the notification from falling between the waiter's test of its condition and
    // its sleep, where it would be lost.
    std::lock_guard l(mu);
    cv.notify_all();
  });
  Status result;
  {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return first.has_value() || ctx.done(); });
    // When ctx has ended, result stays a success, so reader errors caused by the shutdown are not
    // reported.
    if (first && !ctx.done()) result = *first;
  }
  // Needed when a reader ended first: ctx is still live then, and the join would wait on the
  // watcher's sleep.
  watch.cancel();
  watcher.join();
  (void)Close();
  readers.cancel();
  for (auto& t : tasks) t.join();
  return result;
}

// A failing member does not stop the loop; the messages are joined with newlines.
Status Profiles::Close() {
  std::string errors;
  for (const auto& m : members) {
    if (auto s = m->Close(); !s) errors += (errors.empty() ? "" : "\n") + s.error().message();
  }
  if (errors.empty()) return {};
  return fail(std::move(errors));
}

}  // namespace kiv::sslgateway
