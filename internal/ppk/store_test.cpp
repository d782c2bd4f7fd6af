// Device and receiver stores on real private files in the sandbox's root-owned
// tree: initialisation, enrollment, import, lifecycle and readiness, and the
// file rules they stand on.
#include "ppk/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "kivtest/paths.h"
#include "kivtest/tempdir.h"
#include "ppkexchange/issuer_testing.h"

namespace kiv::ppk {
namespace {

using ppkexchange::Digest;
using ppkexchange::testing::at;
using ppkexchange::testing::Issuer;
using ppkexchange::testing::kT0;

// Each test gets its own directory and issuer. The two paths only name files; nothing exists there
// until a test or enrolled() creates it. The tree is declared first because members are
// initialised in order and dir is made inside it.
class StoreTest : public ::testing::Test {
 protected:
  kivtest::TempTree tree;
  std::string dir = tree.mkdir("ppk");
  std::string device = dir + "/device.enc";
  std::string receiver = dir + "/receiver.enc";
  Issuer is;

  DeviceEnrollment deviceEnrollment() const {
    return {is.binding.GatewayID, is.issuerID, *ppkexchange::PublicKeyPEM(is.issuerKey)};
  }
  Enrollment enrollment() const {
    return {is.binding, is.binding.GatewayID, is.issuerID, *ppkexchange::PublicKeyPEM(is.issuerKey)};
  }
  // The device store has to come first, since BindDevice checks the enrollment against it.
  void enrolled() {
    ASSERT_TRUE(DeviceInit(device, deviceEnrollment(), is.kek));
    ASSERT_TRUE(BindDevice(receiver, device, enrollment()));
  }
  // Gives an empty string when the file cannot be opened or read. The bound of 1 << 20 is 1048576
  // bytes, well above the 65536 allowed for a receiver file.
  std::string file(const std::string& path) const {
    auto fd = platform::openNoFollow(path, O_RDONLY);
    if (!fd) return "";
    return platform::readBounded(fd->get(), 1 << 20).value_or("");
  }
};

TEST_F(StoreTest, DeviceInitAndPublicAgree) {
  auto made = DeviceInit(device, deviceEnrollment(), is.kek);
  ASSERT_TRUE(made) << made.error().message();
  auto again = DevicePublic(device);
  ASSERT_TRUE(again);
  // Comparing the encoded JSON covers the whole metadata at once, so what DeviceInit reports must
  // be what a later read of the file gives.
  EXPECT_EQ(ppkexchange::EncodeJSON(*made).view(), ppkexchange::EncodeJSON(*again).view());
  EXPECT_EQ(made->EndpointID, is.binding.GatewayID);
  EXPECT_TRUE(ppkexchange::ParsePublicKeyPEM(made->ReceiptPublicKeyPEM));
  struct stat st {};
  ASSERT_EQ(::stat(device.c_str(), &st), 0);
  // The mask 07777 takes in the set-id and sticky bits, so the mode must be exactly 0600.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat((device + ".key").c_str(), &st), 0);
  // The key lies beside the store under the same name plus ".key", as 32 raw bytes.
  EXPECT_EQ(st.st_size, 32);

  // Never over an existing store, and the existing files stay as they were.
  const std::string before = file(device);
  EXPECT_FALSE(DeviceInit(device, deviceEnrollment(), is.kek));
  EXPECT_EQ(file(device), before);
  // Lengths 31 and 33 sit on either side of the 32 bytes required.
  for (std::size_t n : {31u, 33u})
    EXPECT_FALSE(DeviceInit(dir + "/other.enc", deviceEnrollment(), platform::SecretBytes(std::string(n, 'k'))));
  // A refused call must not leave its key file behind, since a stray one blocks the next
  // initialisation, as the next test shows.
  EXPECT_FALSE(std::filesystem::exists(dir + "/other.enc.key"));
}

// A key file without its store is not overwritten, even though no device.enc exists. Removing it
// by hand is enough to let the same call succeed.
TEST_F(StoreTest, StrayKeyFileBlocksUntilRemoved) {
  tree.write("ppk/device.enc.key", std::string(32, 'x'));
  EXPECT_FALSE(DeviceInit(device, deviceEnrollment(), is.kek));
  ASSERT_EQ(::unlink((device + ".key").c_str()), 0);
  EXPECT_TRUE(DeviceInit(device, deviceEnrollment(), is.kek));
}

// Each refused enrollment differs from a valid one in a single field, so each case tests one
// check. None of them may create the receiver file.
TEST_F(StoreTest, EnrollmentsAreCheckedAgainstTheDevice) {
  ASSERT_TRUE(DeviceInit(device, deviceEnrollment(), is.kek));
  Enrollment otherIssuer = enrollment();
  otherIssuer.IssuerID = "issuer-2";
  Enrollment otherKey = enrollment();
  otherKey.IssuerPublicKeyPEM = *ppkexchange::PublicKeyPEM(ppkexchange::testing::generate());
  Enrollment wrongEndpoint = enrollment();
  // The endpoint must equal the binding's GatewayID, a rule Store::read checks again on every
  // read.
  wrongEndpoint.EndpointID = is.binding.ClientID;
  Enrollment upperKey = enrollment();
  // This matches the identifier pattern but fails ValidKeyID because of its upper-case letter.
  upperKey.Binding.KeyID = "Kiv-key-1";
  for (const auto* e : {&otherIssuer, &otherKey, &wrongEndpoint, &upperKey})
    EXPECT_FALSE(BindDevice(receiver, device, *e));
  EXPECT_FALSE(std::filesystem::exists(receiver));

  // The same issuer key in another PEM wrapping binds.
  Enrollment rewrapped = enrollment();
  rewrapped.IssuerPublicKeyPEM = "the issuer's key:\n" + rewrapped.IssuerPublicKeyPEM + "\n";
  auto m = BindDevice(receiver, device, rewrapped);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->Binding, is.binding);
  auto opened = Open(receiver);
  ASSERT_TRUE(opened);
  auto again = opened->Metadata();
  ASSERT_TRUE(again);
  EXPECT_EQ(ppkexchange::EncodeJSON(*again).view(), ppkexchange::EncodeJSON(*m).view());
  const std::string before = file(receiver);
  // A second bind is refused even with a valid enrollment, and the bytes on disk stay the same.
  EXPECT_FALSE(BindDevice(receiver, device, enrollment()));
  EXPECT_EQ(file(receiver), before);

  EXPECT_TRUE(ParseEnrollment(ppkexchange::EncodeJSON(enrollment()).view()));
  EXPECT_FALSE(ParseEnrollment(R"({"binding":null})"));
  EXPECT_FALSE(ParseDeviceEnrollment(R"({"endpointId":"a","issuerId":"a","issuerPublicKeyPem":""})"));
  std::string extra(ppkexchange::EncodeJSON(deviceEnrollment()).view());
  // Inserted right after the opening brace, the field leaves the text valid JSON, so the unknown
  // name is the reason for the refusal.
  extra.insert(1, R"("x":1,)");
  EXPECT_FALSE(ParseDeviceEnrollment(extra));
}

// Takes one store from bound to installed, active and revoked. The numbers handed to the issuer
// rise along the way: 3 for the install, 4 for active and 5 for revoked.
TEST_F(StoreTest, ImportLifecycleAndReadiness) {
  enrolled();
  Store store{receiver};
  auto ready = store.Ready(at(kT0));
  ASSERT_FALSE(ready);
  EXPECT_EQ(ready.error().message(), "managed PPK is not active and available");

  const auto inst = is.install(3);
  const std::string pkg = is.seal(inst);
  // A refused package changes nothing on disk.
  const std::string bound = file(receiver);
  // The package's times are kT0 + 10 and kT0 + 20, so at kT0 neither has come. Import reports its
  // one fixed message whatever the cause.
  auto refused = store.Import(is.seal(is.install(3, kT0 + 10, kT0 + 20)), at(kT0));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "KIV PPK install could not be committed");
  EXPECT_EQ(file(receiver), bound);

  auto receipt = store.Import(pkg, at(kT0));
  ASSERT_TRUE(receipt) << receipt.error().message();
  // Importing the same package again succeeds with the same receipt, so a caller that lost the
  // receipt can repeat the import.
  auto again = store.Import(pkg, at(kT0));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *receipt);

  // A writer meets the lock; a reader does not.
  {
    // The lock shuts out writers in the same process too. It is released at the end of this block,
    // which the Lifecycle call after it depends on.
    auto held = lockStore(receiver);
    ASSERT_TRUE(held);
    const std::string installed = file(receiver);
    auto busy = store.Import(pkg, at(kT0));
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().message(), "KIV PPK install could not be committed");
    auto lc = store.Lifecycle(is.sign(is.lifecycle(inst, pkg, "active", 4, Digest(*receipt))), at(kT0));
    ASSERT_FALSE(lc);
    // Lifecycle passes the error from lockStore through mutate unchanged, while Import above
    // replaces it with its own message.
    EXPECT_EQ(lc.error().message(), "VPN credential store is busy");
    EXPECT_EQ(file(receiver), installed);
    EXPECT_TRUE(store.Metadata());
  }
  // The same change that was refused as busy now goes through, so the refusal left nothing behind.
  ASSERT_TRUE(store.Lifecycle(is.sign(is.lifecycle(inst, pkg, "active", 4, Digest(*receipt))), at(kT0)));
  EXPECT_TRUE(store.Ready(at(kT0)));
  auto r = store.resolve(at(kT0));
  ASSERT_TRUE(r.status);
  EXPECT_EQ(r.key.view(), inst.Key.view());
  EXPECT_EQ(r.binding, is.binding);
  ASSERT_TRUE(store.Lifecycle(is.sign(is.lifecycle(inst, pkg, "revoked", 5)), at(kT0)));
  // Revocation must give kUnavailable and no other error: Reconcile takes that one as a normal
  // absence of a key, and the others end the serve loop.
  EXPECT_TRUE(store.Ready(at(kT0)).error().is(ppkexchange::kUnavailable));
}

TEST_F(StoreTest, FileRulesAndLabels) {
  enrolled();
  ASSERT_TRUE(Open(receiver));
  // The device record under the receiver's name and key does not open: the
  // two kinds are sealed with different labels.
  const std::string swapped = dir + "/swapped.enc";
  // The device's key file is copied along with its record, so a missing or wrong key cannot be
  // what makes Open fail.
  tree.write("ppk/swapped.enc", file(device));
  tree.write("ppk/swapped.enc.key", file(device + ".key"));
  EXPECT_FALSE(Open(swapped));

  std::string changed = file(receiver);
  // One flipped bit in byte 20 must be enough to make the whole record fail to open.
  changed[20] = static_cast<char>(changed[20] ^ 1);
  tree.write("ppk/changed.enc", changed);
  tree.write("ppk/changed.enc.key", file(receiver + ".key"));
  EXPECT_FALSE(Open(dir + "/changed.enc"));

  // One byte more than kReceiverFileLimit, which is 65536.
  tree.write("ppk/big.enc", std::string(65537, 'x'));
  tree.write("ppk/big.enc.key", file(receiver + ".key"));
  EXPECT_FALSE(Open(dir + "/big.enc"));

  ASSERT_EQ(::symlink(receiver.c_str(), (dir + "/link.enc").c_str()), 0);
  // The link gets a key file under its own name, so Open does not fail merely for want of a key.
  tree.write("ppk/link.enc.key", file(receiver + ".key"));
  EXPECT_FALSE(Open(dir + "/link.enc"));
  // A hard link changes none of the store's bytes, yet the raised link count makes even the
  // original name unusable until the second name is gone.
  ASSERT_EQ(::link(receiver.c_str(), (dir + "/hard.enc").c_str()), 0);
  EXPECT_FALSE(Open(receiver));  // two links now
  ASSERT_EQ(::unlink((dir + "/hard.enc").c_str()), 0);
  EXPECT_TRUE(Open(receiver));

  // The last three paths lead to the real file, so it is their spelling that is refused: a doubled
  // slash, a "." and a ".." component. The first is relative.
  for (const std::string& p : {std::string("ppk/receiver.enc"), dir + "//receiver.enc", dir + "/./receiver.enc",
                               dir + "/../" + std::filesystem::path(dir).filename().string() + "/receiver.enc"})
    EXPECT_FALSE(Open(p)) << p;

  // Mode 0750 lets the group into the directory, which is enough to refuse an otherwise good
  // store.
  ASSERT_EQ(::chmod(dir.c_str(), 0750), 0);
  auto wide = Open(receiver);
  ASSERT_FALSE(wide);
  EXPECT_EQ(wide.error().message(), "invalid or inaccessible KIV PPK state");
  ASSERT_EQ(::chmod(dir.c_str(), 0700), 0);
  // The directory must also belong to root. Handing it to user 65534 and back needs the test to
  // run as root.
  ASSERT_EQ(::chown(dir.c_str(), 65534, 0), 0);
  EXPECT_FALSE(Open(receiver));
  ASSERT_EQ(::chown(dir.c_str(), 0, 0), 0);

  // This overwrites the real key, so the receiver store cannot be opened afterwards and the step
  // has to stay last.
  for (std::size_t n : {31u, 33u}) {
    tree.write("ppk/receiver.enc.key", std::string(n, 'k'));
    EXPECT_FALSE(Open(receiver));
  }
  // No temporary file is left behind by any of this.
  for (const auto& e : std::filesystem::directory_iterator(dir))
    EXPECT_FALSE(e.path().filename().string().starts_with(".kiv-ppk-")) << e.path();
}

// The last argument chooses between two strict modes: true creates and fails on an existing file,
// false replaces and fails on a missing one. A failed call changes nothing in either mode.
TEST_F(StoreTest, AtomicWrites) {
  tree.write("ppk/existing", "old");
  EXPECT_FALSE(atomicPrivate(dir + "/existing", "new", true));
  EXPECT_EQ(tree.read("ppk/existing"), "old");
  EXPECT_FALSE(atomicPrivate(dir + "/missing", "new", false));
  EXPECT_FALSE(std::filesystem::exists(dir + "/missing"));
  EXPECT_TRUE(atomicPrivate(dir + "/existing", "new", false));
  EXPECT_EQ(tree.read("ppk/existing"), "new");
  EXPECT_TRUE(atomicPrivate(dir + "/fresh", "first", true));
  EXPECT_EQ(tree.read("ppk/fresh"), "first");
  // Both the refused and the successful writes above must have removed or renamed their temporary
  // files.
  for (const auto& e : std::filesystem::directory_iterator(dir))
    EXPECT_FALSE(e.path().filename().string().starts_with(".kiv-ppk-")) << e.path();
}

// Stores written by an earlier build must keep opening: the two labels and
// the record format are fixed for good.
TEST_F(StoreTest, StoredFixturesStillOpen) {
  for (const char* f : {"device.enc", "device.enc.key", "receiver.enc", "receiver.enc.key"}) {
    std::ifstream in(std::string(KIV_SOURCE_DIR) + "/internal/ppk/testdata/" + f, std::ios::binary);
    // The fixtures are copied into the private tree because Open also judges the directory's owner
    // and mode. They are read in binary mode so that the bytes stay exact.
    tree.write(std::string("ppk/") + f, std::string(std::istreambuf_iterator<char>(in), {}));
  }
  auto d = DevicePublic(device);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->EndpointID, "gateway-1");
  EXPECT_EQ(d->IssuerID, "issuer-1");
  auto opened = Open(receiver);
  ASSERT_TRUE(opened);
  auto m = opened->Metadata();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Binding.KeyID, "kiv-key-1");
  // The receiver record carries the receipt key of the device it was bound to, so the device and
  // receiver fixtures belong together as a set.
  EXPECT_EQ(m->ReceiptPublicKeyPEM, d->ReceiptPublicKeyPEM);
}

}  // namespace
}  // namespace kiv::ppk
