/*
 * Runs the loaders and the writer of the Tavik settings against real files in a temporary tree, so
 * that modes, links and sizes are checked by the file system's own answers. The tests go from the
 * fallback file alone, through the precedence of tavik.json, preset and fallback, to the refusals
 * of tavik.json and a save that is loaded back. Expected error texts are compared whole, so a
 * change of wording in the loaders fails here.
 */
#include "management/tavik_settings.h"

#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include <gtest/gtest.h>

#include "kivtest/tempdir.h"
#include "platform/files.h"

namespace kiv::management {
namespace {

constexpr char kOrigin[] = "https://192.0.2.10";
const std::string kPrivate = "Tavik config must be a private regular file (0600)";
const std::string kSettingsPrivate = "Tavik settings must be a private regular file (0600)";
// The redirect URI differs from the callback under kOrigin, so a test can tell whether a loader
// kept it or replaced it.
const std::string kConfig =
    R"({"issuer":"https://id.example","clientId":"kiv","clientSecret":"s3cret","redirectUri":"https://other/cb"})";

class TavikSettingsTest : public ::testing::Test {
 protected:
  // The tests write to "state/tavik.json" by name, so this name has to stay the same.
  std::string dir() { return tree_.mkdir("state"); }
  kivtest::TempTree tree_;
};

TEST_F(TavikSettingsTest, FallbackFile) {
  struct Case {
    std::string name;
    std::function<std::string()> make;  // the path
    std::string error;                  // empty: loaded
  };
  // The 0640 file fails on its group read bit alone, as its content is valid. The file of 16385
  // spaces is one byte over kTavikFileLimit (16384); its error is the private-file one, not the
  // parse one, so the size is refused before the content is parsed.
  const Case cases[] = {
      {"0600", [&] { return tree_.write("a.json", kConfig, 0600); }, ""},
      {"0400", [&] { return tree_.write("b.json", kConfig, 0400); }, ""},
      {"0640", [&] { return tree_.write("c.json", kConfig, 0640); }, kPrivate},
      {"missing", [&] { return tree_.path("none.json"); }, kPrivate},
      {"symbolic link",
       [&] {
         auto target = tree_.write("d.json", kConfig);
         auto link = tree_.path("link.json");
         EXPECT_EQ(::symlink(target.c_str(), link.c_str()), 0);
         return link;
       },
       kPrivate},
      {"too large", [&] { return tree_.write("e.json", std::string(16385, ' ')); }, kPrivate},
      {"unknown member", [&] { return tree_.write("f.json", R"({"issuer":"x","enabled":true})"); },
       "invalid Tavik config"},
      {"trailing data", [&] { return tree_.write("g.json", kConfig + "{}"); }, "invalid Tavik config"},
  };
  for (const auto& c : cases) {
    auto loaded = LoadTavikConfig(c.make());
    if (c.error.empty()) {
      ASSERT_TRUE(loaded) << c.name << ": " << loaded.error().message();
      ASSERT_TRUE(*loaded);
      EXPECT_EQ((*loaded)->Issuer, "https://id.example");
      EXPECT_EQ((*loaded)->ClientSecret, "s3cret");
      EXPECT_EQ((*loaded)->RedirectURI, "https://other/cb");
    } else {
      ASSERT_FALSE(loaded) << c.name;
      EXPECT_EQ(loaded.error().message(), c.error) << c.name;
    }
  }
  // An empty path means no fallback and succeeds with nothing, while a path to a missing file is
  // an error.
  auto none = LoadTavikConfig("");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST_F(TavikSettingsTest, SettingsFileWinsOverTheFallback) {
  const std::string state = dir();
  const std::string fallback = tree_.write("fallback.json", kConfig);

  auto off = loadTavikSettings(state, nullptr, "", kOrigin);
  ASSERT_TRUE(off);
  EXPECT_FALSE(off->Enabled);
  EXPECT_EQ(off->Config.Issuer, "");

  auto fromFallback = loadTavikSettings(state, nullptr, fallback, kOrigin);
  ASSERT_TRUE(fromFallback) << fromFallback.error().message();
  EXPECT_TRUE(fromFallback->Enabled);
  EXPECT_EQ(fromFallback->Config.RedirectURI, "https://other/cb") << "kept exactly as given";

  // The fallback path names a missing file, which fails when it is read, as the check after this
  // one shows; success here means the preset is taken without opening it.
  TavikConfig preset;
  preset.Issuer = "https://preset.example";
  auto fromPreset = loadTavikSettings(state, &preset, tree_.path("missing.json"), kOrigin);
  ASSERT_TRUE(fromPreset) << fromPreset.error().message();
  EXPECT_EQ(fromPreset->Config.Issuer, "https://preset.example");

  EXPECT_EQ(loadTavikSettings(state, nullptr, tree_.path("missing.json"), kOrigin).error().message(), kPrivate);

  // The values differ from the fallback's: disabled against enabled, another issuer, and a
  // redirect URI "x" that must give way to the callback built from kOrigin.
  tree_.write("state/tavik.json", R"({"enabled":false,"issuer":"https://saved.example","redirectUri":"x"})", 0400);
  auto saved = loadTavikSettings(state, nullptr, fallback, kOrigin);
  ASSERT_TRUE(saved) << saved.error().message();
  EXPECT_FALSE(saved->Enabled);
  EXPECT_EQ(saved->Config.Issuer, "https://saved.example");
  EXPECT_EQ(saved->Config.RedirectURI, "https://192.0.2.10/api/auth/tavik/callback");
}

TEST_F(TavikSettingsTest, SettingsFileChecks) {
  struct Case {
    std::string name;
    std::function<void()> make;
    std::string error;
  };
  const Case cases[] = {
      {"0640", [&] { tree_.write("state/tavik.json", R"({"enabled":false})", 0640); }, kSettingsPrivate},
      {"too large", [&] { tree_.write("state/tavik.json", std::string(16385, ' ')); }, kSettingsPrivate},
      {"symbolic link",
       [&] {
         auto target = tree_.write("elsewhere.json", R"({"enabled":false})");
         EXPECT_EQ(::symlink(target.c_str(), tree_.path("state/tavik.json").c_str()), 0);
       },
       kSettingsPrivate},
      {"unknown member", [&] { tree_.write("state/tavik.json", R"({"enabled":false,"scope":"x"})"); },
       "invalid Tavik settings"},
      {"duplicate member", [&] { tree_.write("state/tavik.json", R"({"enabled":false,"enabled":true})"); },
       "invalid Tavik settings"},
  };
  for (const auto& c : cases) {
    // Clears what the case before left, since an old link or mode could decide the next case.
    // unlink removes the link and not its target; both calls may fail (nothing to remove yet,
    // directory already there), so their results are ignored.
    std::string state = tree_.path("state");
    ::unlink((state + "/tavik.json").c_str());
    ::mkdir(state.c_str(), 0700);
    c.make();
    auto loaded = loadTavikSettings(state, nullptr, "", kOrigin);
    ASSERT_FALSE(loaded) << c.name;
    EXPECT_EQ(loaded.error().message(), c.error) << c.name;
  }
}

TEST_F(TavikSettingsTest, PersistRoundTrip) {
  const std::string state = dir();
  tavikSettings s;
  s.Enabled = true;
  s.Config.Issuer = "https://id.example";
  s.Config.ClientID = "kiv";
  s.Config.ClientSecret = "s3cret";
  s.Config.RedirectURI = "https://192.0.2.10/api/auth/tavik/callback";
  ASSERT_TRUE(persistTavikSettings(state, s));
  const std::string written = tree_.read("state/tavik.json");
  // The exact text fixes the member order and shows that an empty CAFile is left out of the file.
  EXPECT_EQ(written,
            R"({"enabled":true,"issuer":"https://id.example","clientId":"kiv","clientSecret":"s3cret",)"
            R"("redirectUri":"https://192.0.2.10/api/auth/tavik/callback"})");
  EXPECT_EQ(platform::lstatPath(tree_.path("state/tavik.json"))->perm(), 0600u);
  s.Config.CAFile = "/etc/kiv/tavik-ca.pem";
  ASSERT_TRUE(persistTavikSettings(state, s));
  auto back = loadTavikSettings(state, nullptr, "", kOrigin);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_TRUE(back->Enabled);
  EXPECT_EQ(back->Config.ClientSecret, "s3cret");
  EXPECT_EQ(back->Config.CAFile, "/etc/kiv/tavik-ca.pem");

  // Settings the loader would refuse are not written.
  const std::string before = tree_.read("state/tavik.json");
  // The secret alone fills the 16384-byte limit, so the member names and other values push the
  // file over it.
  s.Config.ClientSecret = std::string(16384, 'x');
  auto refused = persistTavikSettings(state, s);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Tavik settings exceed allowed lengths");
  EXPECT_EQ(tree_.read("state/tavik.json"), before);
}

}  // namespace
}  // namespace kiv::management
