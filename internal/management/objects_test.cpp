/*
 * Checks the pool resolver and the policy digest on small hand-written drafts. Helpers turn each
 * result into a plain string: the resolved text, the error message or the digest. Most cases share
 * the pools A and B and compare whole encoded texts, so member order and spacing are tested along
 * with the values. The digest cases either hash a record written out by hand or compare the
 * digests of related drafts.
 */
#include "management/objects.h"

#include <gtest/gtest.h>

#include "management/body.h"
#include "platform/crypto.h"
#include "platform/encoding.h"

namespace kiv::management {
namespace {

// A refused draft records a failure and gives an empty string, so the calling test carries on. The
// error is read only on failure, because gtest evaluates the streamed message only then.
std::string resolved(const std::string& draft) {
  auto r = resolveVPNPoolReferences(draft);
  EXPECT_TRUE(r) << r.error().message();
  return r ? *r : std::string();
}

// Success is turned into the word "accepted", so a draft that wrongly resolves shows up as a plain
// string mismatch.
std::string failure(const std::string& draft) {
  auto r = resolveVPNPoolReferences(draft);
  return r ? std::string("accepted") : r.error().message();
}

// This is one member of a draft, not a whole draft; the tests join it to others inside their own
// braces. pool_start stands before pool_end here, the reverse of the canonical order, so a
// re-encoding is visible.
const std::string kPools =
    R"("objects":{"vpn_pools":[{"id":"A","pool_start":"10.8.0.10","pool_end":"10.8.0.99","probe_address":"10.8.0.1"},)"
    R"({"id":"B","pool_start":"10.9.0.10","pool_end":"10.9.0.99","probe_address":"10.9.0.1"}]})";

TEST(ResolveVPNPoolReferences, UnreferencedDraftComesBackByteForByte) {
  // An empty pool_ref counts as no reference. The odd spaces and the final newline would be lost
  // if the draft were encoded again.
  const std::string d = "{ \"tls\" : {\"profiles\":[{\"pool_ref\":\"\",\"id\":1}]},\n  \"name\":\"lab\" }\n";
  EXPECT_EQ(resolved(d), d);
  // Pools that no profile names are still validated, but they cause no re-encoding.
  const std::string withPools = "{\"wan\":{}, " + kPools + "}";
  EXPECT_EQ(resolved(withPools), withPools);
}

TEST(ResolveVPNPoolReferences, OneReferenceResolvesCanonically) {
  const std::string d = "{\"tls\":{\"profiles\":[{\"pool_ref\":\"A\",\"name\":\"p\",\"gateway\":{\"auth_mode\":\"x\"}}]}, " +
                        kPools + ", \"name\":\"lab\"}";
  const std::string out = resolved(d);
  // The pool's values appear twice, in the profile and in tls, because the only profile is also
  // the leading one. Members are sorted, which puts probe_address ahead of profiles, and pool_ref
  // stays in the profile.
  EXPECT_EQ(out,
            R"({"name":"lab",)" + std::string(R"("objects":{"vpn_pools":[{"id":"A","pool_end":"10.8.0.99","pool_start":"10.8.0.10","probe_address":"10.8.0.1"},)") +
                R"({"id":"B","pool_end":"10.9.0.99","pool_start":"10.9.0.10","probe_address":"10.9.0.1"}]},)"
                R"("tls":{"gateway":{"allowed_networks":["10.8.0.1/32"],"auth_mode":"x","pool_end":"10.8.0.99","pool_start":"10.8.0.10"},)"
                R"("probe_address":"10.8.0.1",)"
                R"("profiles":[{"gateway":{"allowed_networks":["10.8.0.1/32"],"auth_mode":"x","pool_end":"10.8.0.99","pool_start":"10.8.0.10"},)"
                R"("name":"p","pool_ref":"A","probe_address":"10.8.0.1"}]}})");
  // The kept reference is resolved again on a second pass, but the values are the same and the
  // host route is already listed, so nothing changes.
  EXPECT_EQ(resolved(out), out);
}

TEST(ResolveVPNPoolReferences, AllowedNetworks) {
  struct Case {
    std::string allowed;   // the gateway member, or empty for none
    std::string expected;  // the list afterwards
  };
  const Case cases[] = {
      {R"("allowed_networks":["10.0.0.0/8","10.8.0.1/32"])", R"(["10.0.0.0/8","10.8.0.1/32"])"},
      {R"("allowed_networks":["10.8.0.1"])", R"(["10.8.0.1","10.8.0.1/32"])"},
      {"", R"(["10.8.0.1/32"])"},
      {R"("allowed_networks":"none")", R"(["10.8.0.1/32"])"},
  };
  for (const auto& c : cases) {
    auto out = resolved(R"({"tls":{"profiles":[{"pool_ref":"A","gateway":{)" + c.allowed + "}}]}," + kPools + "}");
    auto v = uniqueValue(out);
    ASSERT_TRUE(v);
    EXPECT_EQ(json::encode((*v)["tls"]["profiles"][0]["gateway"]["allowed_networks"]), c.expected) << c.allowed;
  }
}

TEST(ResolveVPNPoolReferences, LeadingProfile) {
  // The tls section starts with values marked "own", so each case shows whether the leading
  // profile's values replaced them.
  auto tls = [](const std::string& profiles) {
    auto v = uniqueValue(resolved(R"({"tls":{"probe_address":"own","gateway":{"auth_mode":"own"},"profiles":)" + profiles +
                                 "}," + kPools + "}"));
    EXPECT_TRUE(v);
    return std::pair((*v)["tls"]["probe_address"].get<std::string>(), json::encode((*v)["tls"]["gateway"]));
  };
  // The first profile is disabled, so the second leads and pool B reaches tls. The gateway is
  // replaced whole, not merged: auth_mode is gone.
  auto [probe1, gw1] = tls(R"([{"enabled":false,"pool_ref":"A","gateway":{}},{"enabled":true,"pool_ref":"B","gateway":{}}])");
  EXPECT_EQ(probe1, "10.9.0.1");
  EXPECT_EQ(gw1, R"({"allowed_networks":["10.9.0.1/32"],"pool_end":"10.9.0.99","pool_start":"10.9.0.10"})");
  // Without an enabled member a profile does not count as enabled. No profile is, so the first in
  // the list leads, with pool A.
  auto [probe2, gw2] = tls(R"([{"pool_ref":"A","gateway":{}},{"enabled":false,"pool_ref":"B","gateway":{}}])");
  EXPECT_EQ(probe2, "10.8.0.1");
  // The enabled profile leads but names no pool, so tls keeps its own values although the second
  // profile was resolved from B.
  auto [probe3, gw3] = tls(R"([{"enabled":true,"gateway":{}},{"pool_ref":"B","gateway":{}}])");
  EXPECT_EQ(probe3, "own");
  EXPECT_EQ(gw3, R"({"auth_mode":"own"})");
}

TEST(ResolveVPNPoolReferences, Failures) {
  struct Case {
    std::string draft;
    std::string error;
  };
  // The rows with bad pools have no profiles at all, which shows that pools are checked before any
  // reference is looked up. Ids are matched exactly, so "a" does not find pool A. Pool P lacks
  // only its probe address.
  const Case cases[] = {
      {"[]", "invalid configuration"},
      {R"({"a":1,"a":2})", "duplicate key"},
      {R"({"objects":{"vpn_pools":[1]}})", "invalid VPN pool object"},
      {R"({"objects":{"vpn_pools":[{"id":"a"},{"id":"a"}]}})", "VPN pool objects require unique IDs"},
      {R"({"objects":{"vpn_pools":[{"id":""}]}})", "VPN pool objects require unique IDs"},
      {R"({"objects":{"vpn_pools":[{"name":"x"}]}})", "VPN pool objects require unique IDs"},
      {R"({"tls":{"profiles":["x"]}})", "invalid SSL profile"},
      {R"({"tls":{"profiles":[{"pool_ref":"a","gateway":{}}]},)" + kPools + "}",
       "SSL profile references a missing VPN pool object"},
      {R"({"tls":{"profiles":[{"pool_ref":"A"}]},)" + kPools + "}", "invalid SSL profile gateway"},
      {R"({"tls":{"profiles":[{"pool_ref":"P","gateway":{}}]},"objects":{"vpn_pools":[{"id":"P","pool_start":"a","pool_end":"b"}]}})",
       "VPN pool allocation is incomplete"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure(c.draft), c.error) << c.draft;
  // An incomplete pool that nobody uses is fine.
  EXPECT_EQ(failure(R"({"objects":{"vpn_pools":[{"id":"P"}]}})"), "accepted");
}

// A failed digest is recorded as a failure here, so two empty strings that compare equal cannot
// let a test pass.
std::string digest(const std::string& draft) {
  auto d = tlsConfigurationPolicyDigest(draft);
  EXPECT_TRUE(d) << d.error().message();
  return d ? *d : std::string();
}

TEST(TLSConfigurationPolicyDigest, MatchesTheRecordComputedByHand) {
  const std::string d = R"({"name":"lab","wan":{"interface":"eth0"},"management":{"interface":"eth1","ssh_port":22},)"
                        R"("vpn":{"pool_network":"10.1.0.0/24","dns":["a"]},"routing":{},)"
                        R"("tls":{"profiles":[{"pool_ref":"A","gateway":{}}]},)" + kPools + "}";
  // The same gateway is expected in tls and in its profile. The record leaves out name, routing,
  // the pool objects and vpn's dns, and the profile no longer has pool_ref.
  const std::string gw = R"({"allowed_networks":["10.8.0.1/32"],"pool_end":"10.8.0.99","pool_start":"10.8.0.10"})";
  const std::string record = R"({"ipsecPool":"10.1.0.0/24","management":{"interface":"eth1","ssh_port":22},)"
                             R"("tls":{"gateway":)" + gw + R"(,"probe_address":"10.8.0.1","profiles":[{"gateway":)" + gw +
                             R"(,"probe_address":"10.8.0.1"}]},"wan":{"interface":"eth0"}})";
  EXPECT_EQ(digest(d), platform::hexEncode(platform::sha256(record)));
  // A draft with none of the sections still has a digest; it is not an error.
  const std::string none = R"({"name":"lab"})";
  EXPECT_EQ(digest(none),
            platform::hexEncode(platform::sha256(R"({"ipsecPool":null,"management":null,"tls":null,"wan":null})")));
}

TEST(TLSConfigurationPolicyDigest, SameAndDifferent) {
  const std::string base = R"({"name":"lab","wan":{"interface":"eth0"},"management":{"interface":"eth1"},)"
                           R"("tls":{"profiles":[{"pool_ref":"A","gateway":{}}]},)" + kPools + "}";
  // The first draft changes the name, the spacing and the member order and adds routing, none of
  // which reaches the record.
  const std::string same[] = {
      R"({ "management":{"interface":"eth1"}, "name":"other", "wan":{"interface":"eth0"},)"
      R"("tls":{"profiles":[{"gateway":{},"pool_ref":"A"}]},)" + kPools + R"(, "routing":{"nat":true} })",
      // Another pool object with the same values.
      R"({"name":"lab","wan":{"interface":"eth0"},"management":{"interface":"eth1"},)"
      R"("tls":{"profiles":[{"pool_ref":"C","gateway":{}}]},"objects":{"vpn_pools":[{"id":"C","name":"c",)"
      R"("pool_start":"10.8.0.10","pool_end":"10.8.0.99","probe_address":"10.8.0.1"}]}})",
  };
  for (const auto& s : same) EXPECT_EQ(digest(s), digest(base)) << s;
  std::string changed = base;
  // The first "eth1" in base is the management interface, and 4 is its length, so only that value
  // changes.
  changed.replace(changed.find("eth1"), 4, "eth2");
  EXPECT_NE(digest(changed), digest(base));
  // The resolver's error comes through the digest function unchanged.
  EXPECT_EQ(tlsConfigurationPolicyDigest("[]").error().message(), "invalid configuration");
}

}  // namespace
}  // namespace kiv::management
