#include "managementhosts/hosts.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "kivtest/tempdir.h"

namespace kiv::managementhosts {
namespace {

using Names = std::vector<std::string>;

const std::string kCount = "management hostnames must be an array of at most eight DNS names";
const std::string kName = "invalid management hostname";
const std::string kInvalid = "invalid management hostnames";
const std::string kUntrusted = "untrusted management hostnames";

// Four labels and ".example": 63 + 1 + 63 + 1 + 63 + 1 + last + 8 characters.
std::string nameOfLength(std::size_t size) {
  return std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
         std::string(size - 200, 'd') + ".example";
}

struct ValidateCase {
  std::string name;
  std::optional<Names> names;
  std::string error;
};

void PrintTo(const ValidateCase& c, std::ostream* os) { *os << c.name; }

class ValidateTest : public ::testing::TestWithParam<ValidateCase> {};

TEST_P(ValidateTest, AppliesNameRules) {
  auto st = Validate(GetParam().names);
  EXPECT_EQ(st ? "" : st.error().message(), GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ValidateTest,
    ::testing::Values(
        ValidateCase{"Absent", std::nullopt, kCount}, ValidateCase{"Empty", Names{}, ""},
        ValidateCase{"Eight",
                     Names{"a.example", "b.example", "c.example", "d.example", "e.example",
                           "f.example", "g.example", "h.example"},
                     ""},
        ValidateCase{"Nine",
                     Names{"a.example", "b.example", "c.example", "d.example", "e.example",
                           "f.example", "g.example", "h.example", "i.example"},
                     kCount},
        ValidateCase{"Ordinary", Names{"kiv.example.net", "mgmt-1.site9.example"}, ""},
        ValidateCase{"DigitsInFirstLabels", Names{"9.0a.example"}, ""},
        ValidateCase{"Label63", Names{std::string(63, 'a') + ".example"}, ""},
        ValidateCase{"Length253", Names{nameOfLength(253)}, ""},
        ValidateCase{"Length254", Names{nameOfLength(254)}, kName},
        ValidateCase{"NoDot", Names{"localhost"}, kName},
        ValidateCase{"UpperCase", Names{"Kiv.example"}, kName},
        ValidateCase{"Underscore", Names{"kiv_1.example"}, kName},
        ValidateCase{"Label64", Names{std::string(64, 'a') + ".example"}, kName},
        ValidateCase{"LeadingDash", Names{"-kiv.example"}, kName},
        ValidateCase{"TrailingDash", Names{"kiv-.example"}, kName},
        ValidateCase{"TrailingDot", Names{"kiv.example."}, kName},
        ValidateCase{"EmptyLabel", Names{"kiv..example"}, kName},
        ValidateCase{"LeadingDot", Names{".kiv.example"}, kName},
        ValidateCase{"LastLabelDigit", Names{"kiv.9example"}, kName},
        ValidateCase{"IPv4", Names{"192.0.2.1"}, kName},
        ValidateCase{"IPv6", Names{"2001:db8::1"}, kName},
        ValidateCase{"Repeat", Names{"kiv.example", "other.example", "kiv.example"}, kName},
        ValidateCase{"EmptyName", Names{""}, kName},
        ValidateCase{"BadAfterGood", Names{"kiv.example", "BAD.example"}, kName}),
    [](const auto& p) { return p.param.name; });

class ReadTest : public ::testing::Test {
 public:
  kivtest::TempTree tree;  // first: the members below use it
  std::string path = tree.path("management-hostnames.json");

  void writeFile(const std::string& content, mode_t mode = 0644, uid_t uid = 0) {
    tree.write("management-hostnames.json", content, mode);
    ASSERT_EQ(::chown(path.c_str(), uid, 0), 0);
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
  }
};

struct FileCase {
  std::string name;
  std::function<void(ReadTest&)> prepare;
  Names names;        // when accepted
  std::string error;  // "" when accepted
};

void PrintTo(const FileCase& c, std::ostream* os) { *os << c.name; }

class ReadCaseTest : public ReadTest, public ::testing::WithParamInterface<FileCase> {};

TEST_P(ReadCaseTest, ReadsOrRefuses) {
  GetParam().prepare(*this);
  if (HasFatalFailure()) return;
  auto r = Read(path);
  EXPECT_EQ(r ? "" : r.error().message(), GetParam().error);
  if (r) {
    EXPECT_EQ(*r, GetParam().names);
  }
}

auto content(std::string text, mode_t mode = 0644) {
  return [text, mode](ReadTest& f) { f.writeFile(text, mode); };
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReadCaseTest,
    ::testing::Values(
        FileCase{"Missing", [](ReadTest&) {}, {}, ""},
        FileCase{"EmptyArray", content("[]"), {}, ""},
        FileCase{"SurroundingSpace", content(" \n[\"kiv.example\"]\n\n"), {"kiv.example"}, ""},
        FileCase{
            "FileOrder",
            content(
                R"(["h.example","g.example","f.example","e.example","d.example","c.example","b.example","a.example"])"),
            {"h.example", "g.example", "f.example", "e.example", "d.example", "c.example",
             "b.example", "a.example"},
            ""},
        FileCase{"Mode0600", content(R"(["kiv.example"])", 0600), {"kiv.example"}, ""},
        FileCase{"Null", content("null"), {}, kCount},
        FileCase{
            "Nine",
            content(
                R"(["a.example","b.example","c.example","d.example","e.example","f.example","g.example","h.example","i.example"])"),
            {},
            kCount},
        FileCase{"BadName", content(R"(["kiv.example","Kiv.example"])"), {}, kName},
        FileCase{"Object", content(R"({"names":[]})"), {}, kInvalid},
        FileCase{"String", content(R"("kiv.example")"), {}, kInvalid},
        FileCase{"NumberElement", content(R"(["kiv.example",1])"), {}, kInvalid},
        FileCase{"NullElement", content(R"(["kiv.example",null])"), {}, kInvalid},
        FileCase{"TrailingText", content(R"(["kiv.example"] [])"), {}, kInvalid},
        FileCase{"Malformed", content(R"(["kiv.example")"), {}, kInvalid},
        FileCase{"EmptyFile", content(""), {}, kInvalid},
        FileCase{"ExactlyLimit", content("[]" + std::string(4094, ' ')), {}, ""},
        FileCase{"OverLimit", content("[]" + std::string(4095, ' ')), {}, kUntrusted},
        FileCase{"GroupWritable", content("[]", 0664), {}, kUntrusted},
        FileCase{"OtherWritable", content("[]", 0646), {}, kUntrusted},
        FileCase{"OwnedByUser", [](ReadTest& f) { f.writeFile("[]", 0644, 1000); }, {}, kUntrusted},
        FileCase{"SecondHardLink",
                 [](ReadTest& f) {
                   f.writeFile(R"(["kiv.example"])");
                   ASSERT_EQ(::link(f.path.c_str(), f.tree.path("copy.json").c_str()), 0);
                 },
                 {},
                 kUntrusted},
        FileCase{"SymbolicLinkToValidFile",
                 [](ReadTest& f) {
                   f.tree.write("real.json", R"(["kiv.example"])", 0644);
                   ASSERT_EQ(::symlink("real.json", f.path.c_str()), 0);
                 },
                 {},
                 kUntrusted},
        FileCase{"Directory",
                 [](ReadTest& f) { ASSERT_EQ(::mkdir(f.path.c_str(), 0755), 0); },
                 {},
                 kUntrusted},
        // The directory holding the file is not examined.
        FileCase{"OpenDirectoryIgnored",
                 [](ReadTest& f) {
                   ASSERT_EQ(::chmod(f.tree.root().c_str(), 0777), 0);
                   f.writeFile(R"(["kiv.example"])");
                 },
                 {"kiv.example"},
                 ""}),
    [](const auto& p) { return p.param.name; });

TEST_F(ReadTest, FileReplacedAfterChecksIsChanged) {
  writeFile(R"(["kiv.example"])");
  auto examined = examine(path);
  ASSERT_TRUE(examined && *examined);
  tree.write("next.json", R"(["other.example"])", 0644);
  ASSERT_EQ(::rename(tree.path("next.json").c_str(), path.c_str()), 0);
  auto r = readExamined(path, **examined);
  EXPECT_EQ(r ? "" : r.error().message(), "management hostnames changed");
}

TEST_F(ReadTest, LstatErrorIsReturnedUnchanged) {
  writeFile("[]");
  auto r = Read(path + "/inner.json");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().sysErrno(), ENOTDIR);
  EXPECT_NE(r.error().message().find("Not a directory"), std::string::npos) << r.error().message();
}

TEST_F(ReadTest, FileRemovedAfterChecksGivesSystemError) {
  writeFile("[]");
  auto examined = examine(path);
  ASSERT_TRUE(examined && *examined);
  ASSERT_EQ(::unlink(path.c_str()), 0);
  auto r = readExamined(path, **examined);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().sysErrno(), ENOENT);
}

}  // namespace
}  // namespace kiv::managementhosts
