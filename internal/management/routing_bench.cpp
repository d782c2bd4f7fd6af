// The checks of a routing activation that run under the server lock (the
// draft schema, the renderer's validation and rendering, the routing view,
// the defaults, both digests and the routing rules) for a draft holding a plan
// at every limit. While they run no other request of kiv-api is served.
// That draft (about 540 KB) is larger than PUT /api/config takes and its body
// larger than kiv-network's routing limit, so it bounds the cost from above.
#include <benchmark/benchmark.h>

#include <map>
#include <string>

#include "hostnetwork/routing_plan.h"
#include "hostnetwork/routing_plan_testing.h"
#include "kivtest/tempdir.h"
#include "management/routing.h"
#include "management/server_testing.h"
#include "platform/json.h"

namespace kiv::management {
namespace {

namespace json = platform::json;

// A value without its null members, as a draft holds it.
json::Value withoutNulls(json::Value v) {
  if (v.is_object()) {
    json::Value out = json::Value::object();
    for (auto& [k, e] : v.items())
      if (!e.is_null()) out[k] = withoutNulls(e);
    return out;
  }
  if (v.is_array())
    for (auto& e : v) e = withoutNulls(e);
  return v;
}

// The draft of the routing engine's maximal plan: 16 VRFs, 64 VLANs, 64 access
// VLANs, 256 static routes and 16 BGP instances of 64 neighbours.
std::string maximalDraft() {
  const hostnetwork::RoutingPlan plan = hostnetwork::testplans::maximal(4);
  json::Value routing = withoutNulls(hostnetwork::toValue(plan));
  json::Value management = json::Value::object();
  management["interface"] = routing["management"];
  management["allowed_cidrs"] = routing["managementCIDRs"];
  for (const char* m : {"management", "wan", "managementCIDRs"}) routing.erase(m);
  json::Value d = json::Value::object();
  d["name"] = "lab";
  d["management"] = management;
  d["wan"] = json::Value{{"interface", plan.wan}};
  d["vpn"] = json::Value::object();
  d["routing"] = routing;
  d["tls"] = json::Value::object();
  return json::encode(d);
}

// Renders what a renderer of this draft writes in size: three files, the
// largest about as long as the draft.
class FixedCompiler : public Compiler {
 public:
  explicit FixedCompiler(std::string draft) {
    files_ = {{"frr.conf", std::string(draft.size(), 'f')}, {"kiv.conf", "name lab\n"}, {"nft.conf", "table\n"}};
  }
  platform::Result<std::map<std::string, std::string>> Render(const platform::Context&, std::string_view) override {
    return files_;
  }
  platform::Status Validate(const platform::Context&, std::string_view) override { return {}; }

 private:
  std::map<std::string, std::string> files_;
};

void checks(benchmark::State& state, Compiler& compiler, const std::string& draft) {
  const RoutingChoices choices{.revision = 7};
  std::size_t bodyBytes = 0;
  for (auto _ : state) {
    auto body = checkRoutingDraft(compiler, platform::Context::background(), draft, choices);
    if (!body) {
      state.SkipWithError(("refused: " + body.error().field + " " + body.error().error).c_str());
      return;
    }
    bodyBytes = body->size();
    benchmark::DoNotOptimize(body);
  }
  state.counters["draftBytes"] = static_cast<double>(draft.size());
  state.counters["bodyBytes"] = static_cast<double>(bodyBytes);
}

// kiv-api's own share: the renderer answers from memory.
void BM_ActivationChecksMaximalPlan(benchmark::State& state) {
  const std::string draft = maximalDraft();
  FixedCompiler compiler(draft);
  checks(state, compiler, draft);
}
BENCHMARK(BM_ActivationChecksMaximalPlan)->Unit(benchmark::kMillisecond);

// With the renderer's stand-in run by python3 twice, as a real renderer is.
void BM_ActivationChecksMaximalPlanWithRendererProcess(benchmark::State& state) {
  const std::string draft = maximalDraft();
  kivtest::TempTree tree;
  auto compiler = testing::standinCompiler(tree.mkdir("work"));
  checks(state, *compiler, draft);
}
BENCHMARK(BM_ActivationChecksMaximalPlanWithRendererProcess)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
}  // namespace kiv::management
