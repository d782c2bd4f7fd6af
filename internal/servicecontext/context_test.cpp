/*
 * Tests the service context in three layers: decoding bytes, validating values, and reading a file
 * whose owner, mode and kind matter. Tables hold one named case per refusal, with an empty error
 * text standing for acceptance. The file tests change ownership and expect files owned by uid 0 to
 * be accepted, so they have to run as root. Calling examine and readExamined separately lets a
 * test swap the file between the checks and the open. The last test works on the real path under
 * /run.
 */
#include "servicecontext/context.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <ostream>
#include <string>

#include "kivtest/tempdir.h"

namespace kiv::servicecontext {
namespace {

// The text and the value below must stay in step: accepted decode cases are compared with
// kValidContext, whatever their spacing or key order.
const std::string kValid = R"({"managementVRF":"vrf-mgmt","wanVRF":"","generation":"abc"})";
const Context kValidContext{"vrf-mgmt", "", "abc"};

// Gives an empty text for success, so one comparison with the table's error column covers both
// outcomes.
std::string errorOf(const platform::Result<Context>& r) { return r ? "" : r.error().message(); }

struct DecodeCase {
  std::string name;
  std::string bytes;
  std::string error;  // "" when accepted as kValidContext
};

// GoogleTest finds this by overload and prints the case's name instead of the raw bytes of the
// struct.
void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }

class DecodeTest : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeTest, DecodesOrRefuses) {
  const auto& c = GetParam();
  auto r = Decode(c.bytes);
  EXPECT_EQ(errorOf(r), c.error);
  // The value is compared only when the case should pass and did. A wrong refusal has already
  // failed above, and there is no value to read.
  if (c.error.empty() && r) {
    EXPECT_EQ(*r, kValidContext);
  }
}

// Fills up with blanks, which the decoder accepts after the object, so only the length can decide
// the result. `size` must not be smaller than kValid, or the unsigned subtraction wraps round.
std::string padded(std::size_t size) { return kValid + std::string(size - kValid.size(), ' '); }

// The refusals follow the decoder's order: size, syntax and value types, completeness, trailing
// data, then names and generation. "ExtraNumberBeforeCount" has a fourth key as well, but its
// number is refused while the members are still being collected. "OtherKeyInPlace" has the right
// count of three and fails because wanVRF is looked up by exact case. In "BracesInsideString" the
// name decodes to }"{ and reaches the name rule, which shows that the whole object was taken.
INSTANTIATE_TEST_SUITE_P(
    Cases, DecodeTest,
    ::testing::Values(
        DecodeCase{"Compact", kValid, ""},
        DecodeCase{
            "OtherOrderAndSpacing",
            " {\n \"generation\" : \"abc\",\t\"wanVRF\":\"\", \"managementVRF\":\"vrf-mgmt\" }",
            ""},
        DecodeCase{"TrailingNewline", kValid + "\n", ""},
        DecodeCase{"TrailingBlanks", kValid + " \r\n\t\n", ""},
        DecodeCase{
            "RepeatedKeyTakesLast",
            R"({"managementVRF":"x","managementVRF":"vrf-mgmt","wanVRF":"","generation":"abc"})",
            ""},
        DecodeCase{"ExactlyLimit", padded(4096), ""},
        DecodeCase{"OverLimit", padded(4097), "invalid service context"},
        DecodeCase{"SecondObject", kValid + "{}", "invalid service context trailing data"},
        DecodeCase{"SecondCopy", kValid + "\n" + kValid, "invalid service context trailing data"},
        DecodeCase{"TrailingLetter", kValid + " x", "invalid service context trailing data"},
        DecodeCase{"TrailingBrace", kValid + "}", "invalid service context trailing data"},
        DecodeCase{"TrailingNul", kValid + std::string(1, '\0'),
                   "invalid service context trailing data"},
        DecodeCase{"FourthKey",
                   R"({"managementVRF":"vrf-mgmt","wanVRF":"","generation":"abc","extra":"x"})",
                   "incomplete service context"},
        DecodeCase{"MissingKey", R"({"managementVRF":"vrf-mgmt","generation":"abc"})",
                   "incomplete service context"},
        DecodeCase{"NullValue", R"({"managementVRF":"vrf-mgmt","wanVRF":null,"generation":"abc"})",
                   "incomplete service context"},
        DecodeCase{"OtherKeyInPlace",
                   R"({"managementVRF":"vrf-mgmt","WANVRF":"","generation":"abc"})",
                   "incomplete service context"},
        DecodeCase{"TopLevelNull", "null", "incomplete service context"},
        DecodeCase{"EmptyObject", "{}", "incomplete service context"},
        DecodeCase{"NumberValue", R"({"managementVRF":"vrf-mgmt","wanVRF":5,"generation":"abc"})",
                   "invalid service context"},
        DecodeCase{"ExtraNumberBeforeCount",
                   R"({"managementVRF":"vrf-mgmt","wanVRF":"","generation":"abc","extra":1})",
                   "invalid service context"},
        DecodeCase{"ObjectValue", R"({"managementVRF":{},"wanVRF":"","generation":"abc"})",
                   "invalid service context"},
        DecodeCase{"TopLevelArray", "[]", "invalid service context"},
        DecodeCase{"TopLevelString", R"("vrf-mgmt")", "invalid service context"},
        DecodeCase{"Empty", "", "invalid service context"},
        DecodeCase{"Blank", " \n", "invalid service context"},
        DecodeCase{"Unfinished", R"({"managementVRF":"vrf-mgmt",)", "invalid service context"},
        DecodeCase{"BadSyntaxThenMore", R"({"managementVRF" "vrf-mgmt"} {})",
                   "invalid service context"},
        // The first value is judged before anything after it.
        DecodeCase{"BadValueThenTrailing",
                   R"({"managementVRF":"vrf-mgmt","wanVRF":5,"generation":"abc"} x)",
                   "invalid service context"},
        DecodeCase{"IncompleteThenTrailing", R"({"managementVRF":"vrf-mgmt"} x)",
                   "incomplete service context"},
        DecodeCase{"InvalidNameThenTrailing",
                   R"({"managementVRF":"lo","wanVRF":"","generation":"abc"} x)",
                   "invalid service context trailing data"},
        // Brackets and quotes inside strings do not end the object.
        DecodeCase{"BracesInsideString",
                   R"({"managementVRF":"}\"{","wanVRF":"","generation":"abc"})",
                   "invalid service routing context"},
        DecodeCase{"LoopbackName", R"({"managementVRF":"lo","wanVRF":"","generation":"abc"})",
                   "invalid service routing context"},
        DecodeCase{"BadGeneration", R"({"managementVRF":"vrf-mgmt","wanVRF":"","generation":""})",
                   "invalid service context generation"}),
    [](const auto& p) { return p.param.name; });

// `error` is empty when the context should be accepted.
struct ValidateCase {
  std::string name;
  Context ctx;
  std::string error;
};

void PrintTo(const ValidateCase& c, std::ostream* os) { *os << c.name; }

class ValidateTest : public ::testing::TestWithParam<ValidateCase> {};

TEST_P(ValidateTest, ChecksNamesThenGeneration) {
  const auto& c = GetParam();
  auto st = c.ctx.Validate();
  // The conditional reads the error only on a refusal, and an accepted context compares as an
  // empty text.
  EXPECT_EQ(st ? "" : st.error().message(), c.error);
}

const std::string kRouting = "invalid service routing context";
const std::string kGeneration = "invalid service context generation";

// Pairs on either side of a limit hold it in place: names of 15 and 16 characters, generations of
// 128 and 129. "NameBeforeGeneration" breaks both rules and expects the routing message, because
// names are checked first. "DefaultOtherCase" passes since the reserved names are compared with
// their exact case. "GenerationNewline" guards against a pattern whose end would also match before
// a final line feed.
INSTANTIATE_TEST_SUITE_P(
    Cases, ValidateTest,
    ::testing::Values(ValidateCase{"NoVRFs", {"", "", "legacy"}, ""},
                      ValidateCase{"BothVRFs", {"vrf-mgmt", "vrf-wan", std::string(64, 'f')}, ""},
                      ValidateCase{"AllowedCharacters", {"Mgmt_1.a-B", "w", "A-z_0.9"}, ""},
                      ValidateCase{"FifteenCharacters", {std::string(15, 'm'), "", "g"}, ""},
                      ValidateCase{"SixteenCharacters", {std::string(16, 'm'), "", "g"}, kRouting},
                      ValidateCase{"Loopback", {"lo", "", "g"}, kRouting},
                      ValidateCase{"DefaultName", {"default", "", "g"}, kRouting},
                      ValidateCase{"DefaultOtherCase", {"Default", "", "g"}, ""},
                      ValidateCase{"WANLoopback", {"", "lo", "g"}, kRouting},
                      ValidateCase{"WANDefault", {"vrf-mgmt", "default", "g"}, kRouting},
                      ValidateCase{"LeadingDigit", {"1vrf", "", "g"}, kRouting},
                      ValidateCase{"LeadingDash", {"-vrf", "", "g"}, kRouting},
                      ValidateCase{"Slash", {"vrf/a", "", "g"}, kRouting},
                      ValidateCase{"Space", {"", "vrf a", "g"}, kRouting},
                      ValidateCase{"NameBeforeGeneration", {"lo", "", ""}, kRouting},
                      ValidateCase{"Generation128", {"", "", std::string(128, 'a')}, ""},
                      ValidateCase{"Generation129", {"", "", std::string(129, 'a')}, kGeneration},
                      ValidateCase{"EmptyGeneration", {"", "", ""}, kGeneration},
                      ValidateCase{"GenerationSpace", {"", "", "a b"}, kGeneration},
                      ValidateCase{"GenerationNewline", {"", "", "abc\n"}, kGeneration}),
    [](const auto& p) { return p.param.name; });

// ---- the trusted read ----

class ReadTest : public ::testing::Test {
 public:
  kivtest::TempTree tree;  // first: the members below use it
  // dir/service-context.json inside a fresh directory of mode 0750.
  std::string dir = tree.mkdir("ctx", 0750);
  // Public and not constant, because the table's prepare functions get the fixture by reference
  // and may point `path` elsewhere.
  std::string path = dir + "/service-context.json";

  // Writes the file, then sets owner and mode explicitly, so the result does not depend on the
  // umask: 0660 created under a umask of 022 would lose its group write bit. The group is set to
  // 0. A failed ASSERT leaves only this helper, not the test that called it.
  void writeFile(const std::string& content, mode_t mode = 0640, uid_t uid = 0) {
    tree.write("ctx/service-context.json", content, mode);
    ASSERT_EQ(::chown(path.c_str(), uid, 0), 0);
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
  }
};

// The directory is there and the file is not. examine returns before it looks at the directory,
// and read fills in the legacy context.
TEST_F(ReadTest, MissingFileIsLegacy) {
  auto r = read(path);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, (Context{"", "", "legacy"}));
}

TEST_F(ReadTest, AcceptsWriterForm) {
  writeFile(kValid);
  auto r = read(path);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, kValidContext);
}

// `prepare` builds the file system state for one case, and `error` is what read must then answer,
// empty for acceptance.
struct FileCase {
  std::string name;
  std::function<void(ReadTest&)> prepare;
  std::string error;
};

void PrintTo(const FileCase& c, std::ostream* os) { *os << c.name; }

// Adds a parameter to the ReadTest fixture without making the plain ReadTest tests below
// parameterised as well.
class ReadCaseTest : public ReadTest, public ::testing::WithParamInterface<FileCase> {};

TEST_P(ReadCaseTest, RefusesOrAccepts) {
  GetParam().prepare(*this);
  // An ASSERT inside `prepare` ends only that function. Without this check the test would go on
  // and judge a half-built state.
  if (HasFatalFailure()) return;
  EXPECT_EQ(errorOf(read(path)), GetParam().error);
}

const std::string kUntrusted = "untrusted service context";
const std::string kUntrustedDir = "untrusted service context directory";

// Each refused case departs from an acceptable file or directory in one respect, so the message
// points to a single check. The modes are chosen around the mask 022: 0644 has neither bit, 0660
// has the group's and 0642 has the others'. "OverLimit" gets the untrusted message, not the
// decoder's, because the size from lstat is judged before the file is opened. The FIFO must be
// refused at that stage too, since a plain open for reading would wait for a writer.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadCaseTest,
    ::testing::Values(
        FileCase{"Mode0600", [](ReadTest& f) { f.writeFile(kValid, 0600); }, ""},
        FileCase{"Mode0644", [](ReadTest& f) { f.writeFile(kValid, 0644); }, ""},
        FileCase{"OwnedByOtherGroup",
                 [](ReadTest& f) {
                   f.writeFile(kValid);
                   // Moves the file to group 1000 while uid stays 0. Ownership is judged by the
                   // user, and the mode already denies the group writing.
                   ASSERT_EQ(::chown(f.path.c_str(), 0, 1000), 0);
                 },
                 ""},
        FileCase{"ExactlyLimit", [](ReadTest& f) { f.writeFile(padded(4096)); }, ""},
        FileCase{"GroupWritable", [](ReadTest& f) { f.writeFile(kValid, 0660); }, kUntrusted},
        FileCase{"OtherWritable", [](ReadTest& f) { f.writeFile(kValid, 0642); }, kUntrusted},
        FileCase{"OwnedByUser", [](ReadTest& f) { f.writeFile(kValid, 0640, 1000); }, kUntrusted},
        FileCase{"OverLimit", [](ReadTest& f) { f.writeFile(padded(4097)); }, kUntrusted},
        FileCase{"SymbolicLink",
                 [](ReadTest& f) {
                   // The target would be accepted if read directly, so the refusal is due to the
                   // link itself.
                   f.tree.write("ctx/real.json", kValid, 0640);
                   ASSERT_EQ(::symlink("real.json", f.path.c_str()), 0);
                 },
                 kUntrusted},
        FileCase{"Directory", [](ReadTest& f) { ASSERT_EQ(::mkdir(f.path.c_str(), 0750), 0); },
                 kUntrusted},
        FileCase{"FIFO", [](ReadTest& f) { ASSERT_EQ(::mkfifo(f.path.c_str(), 0640), 0); },
                 kUntrusted},
        FileCase{"PathThroughFile",
                 [](ReadTest& f) {
                   f.writeFile(kValid);
                   // The parent is now a regular file, and lstat fails with ENOTDIR. That must not
                   // be taken for an absent file, which would give the legacy context.
                   f.path += "/inner.json";
                 },
                 kUntrusted},
        FileCase{"DirectoryGroupWritable",
                 [](ReadTest& f) {
                   f.writeFile(kValid);
                   // The file stays acceptable. Write permission on the directory is enough to
                   // replace it, which is why the directory is judged too.
                   ASSERT_EQ(::chmod(f.dir.c_str(), 0775), 0);
                 },
                 kUntrustedDir},
        FileCase{"DirectoryOtherWritable",
                 [](ReadTest& f) {
                   f.writeFile(kValid);
                   // 0757 leaves the group without write permission and gives it to others, the
                   // other half of the mask.
                   ASSERT_EQ(::chmod(f.dir.c_str(), 0757), 0);
                 },
                 kUntrustedDir},
        FileCase{"DirectoryOwnedByUser",
                 [](ReadTest& f) {
                   f.writeFile(kValid);
                   ASSERT_EQ(::chown(f.dir.c_str(), 1000, 0), 0);
                 },
                 kUntrustedDir},
        FileCase{"DirectoryThroughLink",
                 [](ReadTest& f) {
                   f.writeFile(kValid);
                   auto link = f.tree.path("link");
                   ASSERT_EQ(::symlink(f.dir.c_str(), link.c_str()), 0);
                   // lstat of the file passes through the link and finds a good file. The parent
                   // path is then examined on its own, where lstat sees the link and not the
                   // directory behind it.
                   f.path = link + "/service-context.json";
                 },
                 kUntrustedDir},
        FileCase{"ContentRefused", [](ReadTest& f) { f.writeFile(kValid + "x"); },
                 "invalid service context trailing data"},
        FileCase{"ContentIncomplete", [](ReadTest& f) { f.writeFile("null"); },
                 "incomplete service context"}),
    [](const auto& p) { return p.param.name; });

TEST_F(ReadTest, FileReplacedAfterChecksIsChanged) {
  writeFile(kValid);
  auto examined = examine(path);
  // Needs both: the call succeeded, and it found a file. The record inside is dereferenced below.
  ASSERT_TRUE(examined && *examined);
  // The writer's atomic replacement lands between the checks and the open.
  tree.write("ctx/next.json", kValid, 0640);
  // The new file has the same content, length and mode, so the refusal must come from its being
  // another file.
  ASSERT_EQ(::rename((dir + "/next.json").c_str(), path.c_str()), 0);
  EXPECT_EQ(errorOf(readExamined(path, **examined)), "service context changed");
}

// The link leads to a file with valid content. It must be reported as a change, not followed.
TEST_F(ReadTest, LinkPlacedAfterChecksIsChanged) {
  writeFile(kValid);
  auto examined = examine(path);
  ASSERT_TRUE(examined && *examined);
  tree.write("ctx/other.json", kValid, 0640);
  ASSERT_EQ(::unlink(path.c_str()), 0);
  ASSERT_EQ(::symlink("other.json", path.c_str()), 0);
  EXPECT_EQ(errorOf(readExamined(path, **examined)), "service context changed");
}

// Once examine has found a file, its absence is an error and not the legacy context. The system
// error is passed on with the path and errno's text, unlike the fixed "changed" message.
TEST_F(ReadTest, FileRemovedAfterChecksGivesSystemError) {
  writeFile(kValid);
  auto examined = examine(path);
  ASSERT_TRUE(examined && *examined);
  ASSERT_EQ(::unlink(path.c_str()), 0);
  auto r = readExamined(path, **examined);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().sysErrno(), ENOENT);
  EXPECT_NE(r.error().message().find(path), std::string::npos) << r.error().message();
  EXPECT_NE(r.error().message().find("No such file or directory"), std::string::npos);
}

// The counterpart of the three tests above: with nothing changed in between, the same two calls
// give the context.
TEST_F(ReadTest, UnchangedFileReadsAfterExamine) {
  writeFile(kValid);
  auto examined = examine(path);
  ASSERT_TRUE(examined && *examined);
  auto r = readExamined(path, **examined);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, kValidContext);
}

// Read goes to the fixed path, where kiv-network writes the file.
TEST(FixedPathTest, ReadsRunKivNetwork) {
  // Needs an environment where the file is absent. The mkdir below also fails if the directory
  // already exists, so this test cannot share /run with a running kiv-network.
  auto missing = Read();
  ASSERT_TRUE(missing) << missing.error().message();
  EXPECT_EQ(*missing, (Context{"", "", "legacy"}));

  ASSERT_EQ(::mkdir("/run/kiv-network", 0750), 0);
  kivtest::TempTree tree;
  auto staged =
      tree.write("ctx.json", R"({"managementVRF":"mgmt","wanVRF":"wan","generation":"g1"})", 0640);
  // rename keeps owner and mode, so the staged file arrives complete. It works only within one
  // file system, which the temporary tree and /run must therefore share.
  ASSERT_EQ(::rename(staged.c_str(), std::string(kContextPath).c_str()), 0);
  auto r = Read();
  ASSERT_TRUE(r) << r.error().message();
  // All three values differ from the legacy context, so the second call must have gone to the file
  // again.
  EXPECT_EQ(*r, (Context{"mgmt", "wan", "g1"}));
}

}  // namespace
}  // namespace kiv::servicecontext
