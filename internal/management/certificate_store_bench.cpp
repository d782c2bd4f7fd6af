// loadCertificates runs at every start of kiv-api: a full store of 32 requests
// with their keys and chains and 64 trusted CAs is read, decoded and checked
// whole, every key, CSR and chain included.
#include <benchmark/benchmark.h>

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "kivtest/paths.h"
#include "kivtest/tempdir.h"
#include "management/certificate_store.h"
#include "management/server.h"
#include "platform/process.h"

namespace kiv::management {
namespace {

// A file that cannot be opened reads as an empty string, since the stream is not checked here.
std::string fixture(const std::string& name) {
  std::ifstream in(std::string(KIV_SOURCE_DIR) + "/internal/management/testdata/certificates/" + name);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Standard error stays out of the result, so what comes back is only the PEM or fingerprint text
// openssl printed. A non-zero exit gives an empty string.
std::string openssl(const std::vector<std::string>& args) {
  auto r = platform::runProcess(platform::Context::background(), "/usr/bin/openssl", args, {.mergeOutput = false});
  return r.exitStatus == 0 ? r.output : std::string();
}

// The fixture's prepared request 32 times and its root with 63 more CAs (the
// intermediate and 62 P-384 roots of their own).
std::string fullStore(const kivtest::TempTree& tree) {
  auto doc = platform::json::parse(fixture("store.json")).value();
  auto& certs = doc["certificates"];
  const auto prepared = certs[0];
  // `certs` refers into `doc`, so the record has to be copied out before the array is emptied.
  certs = platform::json::Value::array();
  for (int i = 0; i < 32; ++i) {
    auto r = prepared;
    char id[33];
    // 32 hex digits and the terminator fill the 33 bytes exactly. The ids run from 31 zeros and a
    // 1 to one ending in 20, all different because the store refuses a repeated request id.
    std::snprintf(id, sizeof id, "%032x", i + 1);
    r["id"] = id;
    certs.push_back(r);
  }
  auto& cas = doc["trustedCAs"];
  auto add = [&](const std::string& pem) {
    const std::string der = openssl({"x509", "-in", tree.write("ca.pem", pem), "-outform", "DER"});
    const std::string fp = openssl({"x509", "-in", tree.path("ca.pem"), "-noout", "-fingerprint", "-sha256"});
    std::string hex;
    // openssl prints the digest as pairs split by colons after an equals sign. Dropping the colons
    // and lowering the letters leaves the 64 digits the store expects as the id.
    for (char c : fp.substr(fp.find('=') + 1))
      if (std::isxdigit(static_cast<unsigned char>(c))) hex += static_cast<char>(std::tolower(c));
    cas.push_back(platform::json::Value{{"id", hex}, {"certificatePEM", pem}});
  };
  add(fixture("inter.pem"));
  // The bound is the size of the list, not `i`, so the loop ends at 64 however many CAs came
  // before it.
  for (int i = 0; cas.size() < 64; ++i) {
    const std::string key = tree.path("k" + std::to_string(i));
    openssl({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-384", "-out", key});
    add(openssl({"req", "-x509", "-new", "-key", key, "-sha384", "-days", "3650", "-subj",
                 "/CN=Bench CA " + std::to_string(i), "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                 "keyUsage=critical,keyCertSign"}));
  }
  return platform::json::encode(doc);
}

void BM_LoadFullCertificateStore(benchmark::State& state) {
  kivtest::TempTree tree;
  Server s;
  s.options.StateDir = tree.mkdir("state");
  tree.mkdir("state/certificates");
  // The keys and certificates are made before the timed loop, so the cost of running openssl is
  // not measured.
  const std::string text = fullStore(tree);
  tree.write("state/certificates/store.json", text);
  for (auto _ : state) {
    auto loaded = loadCertificates(s);
    if (!loaded) state.SkipWithError(loaded.error().message().c_str());
    // The counts show that the whole store reached the server, so a load that dropped entries
    // cannot pass as a fast one.
    if (s.certificates.Certificates.size() != 32 || s.certificates.TrustedCAs.size() != 64)
      state.SkipWithError("not the full store");
  }
  state.counters["bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_LoadFullCertificateStore)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kiv::management
