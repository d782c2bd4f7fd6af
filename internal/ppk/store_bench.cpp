// What the serve loop pays every two seconds (one step: listing, store read,
// Resolve) and what an operator's import pays (lock, read, install, write),
// on an active store in a private tree under /run, removed afterwards.

#include <unistd.h>

#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "ppk/store.h"
#include "ppkexchange/issuer_testing.h"

namespace kiv::ppk {
namespace {

using ppkexchange::testing::at;
using ppkexchange::testing::Issuer;
using ppkexchange::testing::kT0;

class Listing : public SharedClient {
 public:
  std::vector<std::string> keys{"kiv-ppk:kiv-key-1"};
  Result<std::vector<std::string>> List(const platform::Context&) override { return keys; }
  Status Load(const platform::Context&, std::string_view, std::string_view, const platform::SecretBytes&) override {
    return {};
  }
  Status Unload(const platform::Context&, std::string_view) override { return {}; }
};

// An enrolled store with one imported package, active; the package kept.
struct Fixture {
  std::string dir = "/run/kiv-ppk-bench-" + std::to_string(::getpid());
  Issuer is;
  Store store{dir + "/receiver.enc"};
  std::string pkg;
  bool ok = false;

  Fixture() {
    std::filesystem::create_directory(dir);
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
    const std::string device = dir + "/device.enc";
    if (!DeviceInit(device, {is.binding.GatewayID, is.issuerID, *ppkexchange::PublicKeyPEM(is.issuerKey)}, is.kek))
      return;
    if (!BindDevice(store.path, device,
                    {is.binding, is.binding.GatewayID, is.issuerID, *ppkexchange::PublicKeyPEM(is.issuerKey)}))
      return;
    const auto inst = is.install(1);
    pkg = is.seal(inst);
    auto receipt = store.Import(pkg, at(kT0));
    ok = receipt && store.Lifecycle(is.sign(is.lifecycle(inst, pkg, "active", 2, ppkexchange::Digest(*receipt))),
                                    at(kT0));
  }
  ~Fixture() { std::filesystem::remove_all(dir); }
};

void BM_ServeStep(benchmark::State& st) {
  Fixture f;
  if (!f.ok) {
    st.SkipWithError("needs root and a private tree under /run");
    return;
  }
  Listing charon;
  const Resolver resolve = [&](ppkexchange::TimePoint t) { return f.store.resolve(t); };
  for (auto _ : st) {
    auto r = Reconcile(platform::Context::background(), &charon, "kiv-key-1", resolve, at(kT0));
    if (!r) st.SkipWithError("step failed");
  }
}
BENCHMARK(BM_ServeStep)->Unit(benchmark::kMillisecond);

void BM_Import(benchmark::State& st) {
  Fixture f;
  if (!f.ok) {
    st.SkipWithError("needs root and a private tree under /run");
    return;
  }
  for (auto _ : st) {
    // The package again: the whole locked read, install and write.
    auto r = f.store.Import(f.pkg, at(kT0));
    if (!r) st.SkipWithError("import failed");
  }
}
BENCHMARK(BM_Import)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kiv::ppk
