// The receiver against the stand-in issuer (jwcrypto over python3-cryptography):
// packages it seals open here, receipts made here verify there, and its
// lifecycle records drive the receiver to active and revoked.

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kivtest/paths.h"
#include "kivtest/tempdir.h"
#include "platform/encoding.h"
#include "platform/process.h"
#include "ppkexchange/receiver.h"

namespace kiv::ppkexchange {
namespace {

using namespace std::chrono_literals;

constexpr std::int64_t kNow = 1'900'000'000;
TimePoint now() { return TimePoint(std::chrono::seconds(kNow)); }

class IssuerPeerTest : public ::testing::Test {
 protected:
  kivtest::TempTree tree;
  std::string dir = tree.mkdir("issuer");
  Binding binding{"kiv-key-7", "client-7", "gateway-7", "2001:db8::7", "outer", 3};

  // Runs the stand-in; its standard output with the final line feed removed.
  std::string issuer(std::vector<std::string> args, std::optional<std::string> input = std::nullopt,
                     bool expectOK = true) {
    args.insert(args.begin(), std::string(KIV_SOURCE_DIR) + "/standins/ppk-issuer.py");
    platform::ProcessOptions o;
    o.mergeOutput = false;
    o.input = std::move(input);
    auto r = platform::runProcess(platform::Context::background().withTimeout(60s), "/usr/bin/python3",
                                  args, o);
    EXPECT_EQ(!r.error, expectOK) << r.errorOutput;
    if (!r.output.empty() && r.output.back() == '\n') r.output.pop_back();
    return r.output;
  }

  std::string package(std::uint64_t seq) {
    return issuer({"package", dir, "--sequence", std::to_string(seq), "--not-before",
                   std::to_string(kNow - 60), "--expires-at", std::to_string(kNow + 3600)});
  }

  std::string lifecycle(std::string_view status, std::uint64_t seq, std::vector<std::string> digests) {
    std::vector<std::string> a{"lifecycle", dir, "--status", std::string(status), "--sequence",
                               std::to_string(seq), "--issued-at", std::to_string(kNow - 30),
                               "--not-before", std::to_string(kNow - 30), "--expires-at",
                               std::to_string(kNow + 600)};
    for (auto& d : digests) a.insert(a.end(), {"--receipt-digest", d});
    return issuer(a);
  }
};

TEST_F(IssuerPeerTest, PackageReceiptActiveAndRevoked) {
  const std::string bindingJSON(EncodeJSON(binding).view());
  issuer({"init", dir, "--issuer-id", "issuer-7", "--recipient", binding.GatewayID, "--binding",
          bindingJSON});
  auto issuerKey = ParsePublicKeyPEM(tree.read("issuer/issuer.pem"));
  ASSERT_TRUE(issuerKey);
  const platform::SecretBytes kek(tree.read("issuer/kek"));
  ASSERT_EQ(kek.size(), 32u);
  Key receiptKey = [] {
    auto k = platform::jose::generateKey(platform::jose::Curve::P384);
    return std::move(*k);
  }();
  tree.write("receipt.pem", *PublicKeyPEM(receiptKey));
  auto made = NewReceiver(binding, binding.GatewayID, "issuer-7", *issuerKey, receiptKey, kek);
  ASSERT_TRUE(made);
  ReceiverState state = std::move(*made);

  const std::string pkg = package(10);
  auto receipt = state.Install(pkg, now());
  ASSERT_TRUE(receipt);
  const std::string checked = issuer({"receipt", dir, tree.path("receipt.pem")}, *receipt);
  EXPECT_EQ(checked, Digest(*receipt));
  // The receipt's header exactly, and a 96-byte signature.
  EXPECT_EQ(*platform::base64URLDecode(receipt->substr(0, receipt->find('.'))),
            R"({"alg":"ES384","typ":"tesk-ppk-receipt+jws"})");
  EXPECT_EQ(platform::base64URLDecode(receipt->substr(receipt->rfind('.') + 1))->size(), 96u);

  auto again = state.Install(pkg, now());
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *receipt);

  // A receipt changed by one character fails the stand-in's check.
  std::string forged = *receipt;
  forged[forged.size() / 2] = forged[forged.size() / 2] == 'A' ? 'B' : 'A';
  issuer({"receipt", dir, tree.path("receipt.pem")}, forged, false);

  EXPECT_FALSE(state.Resolve(now()));
  // The active record names this receipt among two different ones.
  ASSERT_TRUE(state.ApplyLifecycle(lifecycle("active", 11, {std::string(64, '0'), Digest(*receipt)}), now()));
  auto key = state.Resolve(now());
  ASSERT_TRUE(key);
  EXPECT_EQ(key->view(), tree.read("issuer/ppk"));

  ASSERT_TRUE(state.ApplyLifecycle(lifecycle("revoked", 12, {}), now()));
  auto gone = state.Resolve(now());
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().is(kUnavailable));
  auto later = state.ApplyLifecycle(lifecycle("active", 13, {std::string(64, '0'), Digest(*receipt)}), now());
  ASSERT_FALSE(later);
  EXPECT_TRUE(later.error().is(kInvalid));
  EXPECT_FALSE(state.Install(pkg, now()));
}

TEST_F(IssuerPeerTest, ForeignPackagesAreRefused) {
  const std::string bindingJSON(EncodeJSON(binding).view());
  issuer({"init", dir, "--issuer-id", "issuer-7", "--recipient", binding.GatewayID, "--binding",
          bindingJSON});
  auto issuerKey = ParsePublicKeyPEM(tree.read("issuer/issuer.pem"));
  ASSERT_TRUE(issuerKey);
  auto receiptKey = platform::jose::generateKey(platform::jose::Curve::P384);
  ASSERT_TRUE(receiptKey);
  // The receiver was given another KEK than the issuer seals under.
  const platform::SecretBytes otherKek(std::string(32, 'x'));
  auto state = NewReceiver(binding, binding.GatewayID, "issuer-7", *issuerKey, *receiptKey, otherKek);
  ASSERT_TRUE(state);
  EXPECT_FALSE(state->Install(package(1), now()));
  // Bound to another key identity.
  Binding other = binding;
  other.KeyID = "kiv-key-8";
  const platform::SecretBytes kek(tree.read("issuer/kek"));
  auto mismatched = NewReceiver(other, binding.GatewayID, "issuer-7", *issuerKey, *receiptKey, kek);
  ASSERT_TRUE(mismatched);
  EXPECT_FALSE(mismatched->Install(package(1), now()));
  EXPECT_TRUE(mismatched->InstallToken.empty());
}

}  // namespace
}  // namespace kiv::ppkexchange
