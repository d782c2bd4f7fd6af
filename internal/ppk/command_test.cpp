// The command line in process: operations, options and messages, with
// standard input and output on pipes and the stores in the sandbox's tree.
#include "ppk/command.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kivtest/tempdir.h"
#include "platform/files.h"
#include "ppk/device.h"
#include "ppkexchange/issuer_testing.h"

namespace kiv::ppk {
namespace {

using ppkexchange::testing::Issuer;

// `ok` and `error` come from the returned status, and `error` stays empty on success. `out` is
// whatever reached the output pipe, so a failure that had already printed something would show
// there.
struct Outcome {
  bool ok = false;
  std::string out;
  std::string error;
};

// Runs one command with `input` on its standard input.
Outcome command(std::vector<std::string> args, const std::string& input = "") {
  int in[2], out[2];
  EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
  // The input is written from a second thread because a write larger than the pipe's capacity
  // would block before `run` starts to read. Closing the write end gives `run` its end of file.
  std::thread feed([&] {
    (void)platform::writeAll(in[1], input);
    ::close(in[1]);
  });
  // Nobody reads the output pipe until `run` returns, so a command's output has to fit in the
  // pipe's capacity or the test hangs here.
  auto r = run(platform::Context::background(), args, in[0], out[1]);
  // Joined while `in[0]` is still open: a command that fails without reading its input would
  // otherwise leave the feeder writing to a pipe with no reader, which raises SIGPIPE.
  feed.join();
  ::close(in[0]);
  ::close(out[1]);
  // The write end is closed by now, so the read ends after the command's last byte instead of
  // waiting for more. A failed read shows as empty output.
  Outcome o{r.has_value(), platform::readBounded(out[0], 1 << 20).value_or(""), r ? "" : r.error().message()};
  ::close(out[0]);
  return o;
}

class CommandTest : public ::testing::Test {
 protected:
  // Declared before the paths because their initialisers use it: members are initialised in
  // declaration order.
  kivtest::TempTree tree;
  std::string dir = tree.mkdir("ppk");
  std::string device = dir + "/device.enc";
  std::string store = dir + "/receiver.enc";
  Issuer is;

  // Writes the issuer's public data as the JSON that `device-init` expects and returns the path
  // for `-enrollment`. It goes through EncodeJSON, so the field names are those of the program's
  // own strictFields.
  std::string deviceEnrollment() {
    return tree.write("device-enrollment.json",
                      std::string(ppkexchange::EncodeJSON(DeviceEnrollment{is.binding.GatewayID, is.issuerID,
                                                                           *ppkexchange::PublicKeyPEM(is.issuerKey)})
                                      .view()));
  }
  // The gateway ID is given twice, in the binding and as the endpoint, because ParseEnrollment
  // refuses an enrollment where the two differ.
  std::string enrollment() {
    return tree.write("enrollment.json",
                      std::string(ppkexchange::EncodeJSON(Enrollment{is.binding, is.binding.GatewayID, is.issuerID,
                                                                     *ppkexchange::PublicKeyPEM(is.issuerKey)})
                                      .view()));
  }
};

TEST(CommandLineTest, UsageOperationsAndOptions) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const std::string usage =
      "usage: kiv-ppk device-init|device-metadata|enroll|metadata|import|lifecycle|serve|unload [options]";
  // The rows run with empty standard input, so a row that got as far as reading a token or a KEK
  // would report a different error. The `-store /x check` row shows that the operation must be the
  // first argument.
  const Case cases[] = {
      {{}, usage},
      {{"status"}, "unsupported PPK operation"},
      {{"-store", "/x", "check"}, "unsupported PPK operation"},
      {{"Check"}, "unsupported PPK operation"},
      {{"check", "-device", "x"}, "PPK command options cannot be combined"},
      {{"check", "-device=/var/lib/kiv-ppk/device.enc"}, "PPK command options cannot be combined"},
      {{"unload", "-store", "x"}, "PPK command options cannot be combined"},
      {{"check", "stray"}, "invalid PPK options"},
      {{"check", "-help"}, "invalid PPK options"},
      {{"check", "--help"}, "invalid PPK options"},
      {{"check", "-h"}, "invalid PPK options"},
      {{"check", "-store"}, "invalid PPK options"},
      {{"check", "-sto", "x"}, "invalid PPK options"},
      {{"check", "-verbose", "x"}, "invalid PPK options"},
      {{"check", "-store", "relative/path"}, "invalid or inaccessible KIV PPK state"},
      {{"check", "--store=/nowhere/receiver.enc"}, "invalid or inaccessible KIV PPK state"},
      {{"serve", "-key-id", "Gateway"}, "daemon operation requires exact key-id"},
      {{"serve", "-key-id", "10.0.0.1-10.0.0.9", "-socket", "/nowhere"}, "daemon operation requires exact key-id"},
      {{"unload"}, "daemon operation requires exact key-id"},
      {{"unload", "-key-id", "gw1", "-socket", "/nowhere/charon.vici"}, "PPK requires a root-only local VICI socket"},
      {{"device-init", "-enrollment="}, "public enrollment file required"},
      {{"device-init"}, "public enrollment file required"},
      {{"device-init", "-enrollment", "/nowhere/e.json"}, "cannot read public enrollment"},
      {{"enroll", "-enrollment", "/nowhere/e.json"}, "cannot read public enrollment"},
  };
  for (const auto& c : cases) {
    auto o = command(c.args);
    EXPECT_FALSE(o.ok) << c.args.size();
    // The first argument and the argument count in the message tell apart rows that share an
    // operation.
    EXPECT_EQ(o.error, c.error) << (c.args.empty() ? "" : c.args[0]) << " " << c.args.size();
    EXPECT_EQ(o.out, "");
  }
}

TEST_F(CommandTest, DeviceInitEnrollImportLifecycleCheck) {
  // The steps depend on each other: the device store must exist before `enroll`, the receiver
  // store before `import`, and the receipt printed by `import` before `lifecycle`.
  const std::string de = deviceEnrollment();
  // The KEK: exactly 32 raw bytes.
  for (const std::string& kek : {std::string(32, 'k') + "\n", std::string(31, 'k')}) {
    // 33 bytes with a trailing newline and 31 bytes both fail: unlike a token, the KEK is not
    // trimmed, so a newline added by a shell or an editor counts as key material.
    auto o = command({"device-init", "-device", device, "-enrollment", de}, kek);
    EXPECT_EQ(o.error, "device initialization requires exactly 32 raw KEK bytes on stdin");
  }
  // A bad enrollment fails before standard input is read.
  const std::string bad = tree.write("bad.json", R"({"endpointId":"gateway-1"})");
  // The KEK given here has the right length, so the error can come from the enrollment alone.
  EXPECT_EQ(command({"device-init", "-device", device, "-enrollment", bad}, std::string(32, 'k')).error,
            "invalid or inaccessible KIV PPK state");

  auto init = command({"device-init", "-device", device, "--enrollment=" + de}, std::string(is.kek.view()));
  ASSERT_TRUE(init.ok) << init.error;
  // The comparison stops at the PEM header because the receipt key is generated anew in each run.
  EXPECT_TRUE(init.out.starts_with(R"({"version":1,"endpointId":"gateway-1","issuerId":"issuer-1","receiptPublicKeyPem":"-----BEGIN PUBLIC KEY-----\n)"))
      << init.out;
  // The metadata is derived again from the stored private key, so equal output shows that the key
  // printed by `device-init` is the one that was saved.
  EXPECT_EQ(command({"device-metadata", "-device", device}).out, init.out);
  // DeviceInit refuses a path where a store or its key file already exists, so a second run cannot
  // replace the receipt key.
  EXPECT_EQ(command({"device-init", "-device", device, "-enrollment", de}, std::string(is.kek.view())).error,
            "KIV PPK device initialization failed");

  auto enrolled = command({"enroll", "-device", device, "-store", store, "-enrollment", enrollment()});
  ASSERT_TRUE(enrolled.ok) << enrolled.error;
  EXPECT_TRUE(enrolled.out.starts_with(R"({"version":1,"binding":{"keyId":"kiv-key-1",)")) << enrolled.out;
  EXPECT_EQ(command({"metadata", "-store", store}).out, enrolled.out);
  // An enrolled receiver without an imported package is a valid store, yet `check` fails on it.
  EXPECT_EQ(command({"check", "-store", store}).error, "managed PPK is not active and available");

  const auto inst = is.install(2, std::chrono::duration_cast<std::chrono::seconds>(
                                      std::chrono::system_clock::now().time_since_epoch()).count() - 60);
  const std::string pkg = is.seal(inst);
  // One byte over kMaxTokenInput fails while reading. The short text after it is within the bound,
  // so it reaches the import and fails with that operation's message.
  EXPECT_EQ(command({"import", "-store", store}, std::string(32769, 'x')).error, "cannot read bounded PPK input");
  EXPECT_EQ(command({"import", "-store", store}, "not a package").error, "KIV PPK install could not be committed");
  // Leading and trailing whitespace around the package is trimmed before it is parsed.
  auto imported = command({"import", "-store", store}, "\n\r\t " + pkg + "\n\n");
  ASSERT_TRUE(imported.ok) << imported.error;
  ASSERT_TRUE(imported.out.ends_with("\n"));
  // The newline belongs to the printed output and not to the receipt. It has to go before the
  // digest is taken, or the lifecycle record would name a receipt that the store does not hold.
  const std::string receipt = imported.out.substr(0, imported.out.size() - 1);

  EXPECT_EQ(command({"lifecycle", "-store", store}, "garbage").error, "KIV PPK lifecycle update rejected");
  auto life = command({"lifecycle", "-store", store},
                      is.sign(is.lifecycle(inst, pkg, "active", 3, ppkexchange::Digest(receipt))));
  ASSERT_TRUE(life.ok) << life.error;
  EXPECT_EQ(life.out,
            "PPK lifecycle saved; an explicit kiv-ppk serve process controls daemon credentials. Existing IKE SAs "
            "are unchanged.\n");
  // The same option given twice is accepted.
  auto check = command({"check", "-store", store, "-store", store});
  EXPECT_EQ(check.out, "{\"ready\":true}\n");
}

TEST_F(CommandTest, StoreFailuresComeBeforeStandardInput) {
  for (const char* op : {"import", "lifecycle", "check", "metadata"}) {
    // No store exists at this path, and "token" is no valid package either. The state error
    // therefore shows that the store is opened before the token is judged.
    auto o = command({op, "-store", store}, "token");
    EXPECT_EQ(o.error, "invalid or inaccessible KIV PPK state") << op;
  }
  // A token of exactly the limit is read (and then refused as a package).
  ASSERT_TRUE(command({"device-init", "-device", device, "-enrollment", deviceEnrollment()}, std::string(is.kek.view())).ok);
  // Both stores have to exist here, otherwise `import` would stop at the state error and the size
  // limit would not be tested.
  ASSERT_TRUE(command({"enroll", "-device", device, "-store", store, "-enrollment", enrollment()}).ok);
  EXPECT_EQ(command({"import", "-store", store}, std::string(32768, 'x')).error,
            "KIV PPK install could not be committed");
}

}  // namespace
}  // namespace kiv::ppk
