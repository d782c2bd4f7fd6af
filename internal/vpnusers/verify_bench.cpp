// What a password check costs: one PBKDF2 run for the right password, a wrong
// one and an account that does not exist alike, so the time of an answer does
// not tell whether the account exists. The raw derivation is the yardstick.
#include <benchmark/benchmark.h>

#include "platform/crypto.h"
#include "vpnusers/password.h"
#include "vpnusers/store_file.h"

namespace kiv::vpnusers {
namespace {

constexpr std::string_view kPassword = "correct horse battery";

const Disk& document() {
  static const Disk d = [] {
    auto v = decode(
        R"({"format":1,"revision":1,"users":[{"username":"alice","enabled":true,"protocols":["tls-password"],"revision":1,"salt":"000102030405060708090a0b0c0d0e0f","hash":"bb06c8c0b1dd5bfd4e40f4e297a2d0e64da7ef94b4b8ec20989021c8b41536ad","iterations":600000}]})");
    if (!v) std::abort();
    return *v;
  }();
  return d;
}

void BM_PBKDF2(benchmark::State& state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(platform::pbkdf2Sha256(kPassword, std::string(16, '\0'), 600000, 32));
}
BENCHMARK(BM_PBKDF2)->Unit(benchmark::kMillisecond);

void verify(benchmark::State& state, std::string_view username, std::string_view password,
            bool expectOk) {
  const Disk& d = document();
  for (auto _ : state) {
    auto r = verifyPassword(d, username, password);
    if (r.has_value() != expectOk) state.SkipWithError("unexpected verdict");
  }
}

void BM_VerifyRightPassword(benchmark::State& s) { verify(s, "alice", kPassword, true); }
void BM_VerifyWrongPassword(benchmark::State& s) { verify(s, "alice", "wrong horse battery", false); }
void BM_VerifyUnknownAccount(benchmark::State& s) { verify(s, "mallory", kPassword, false); }
BENCHMARK(BM_VerifyRightPassword)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VerifyWrongPassword)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VerifyUnknownAccount)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kiv::vpnusers
