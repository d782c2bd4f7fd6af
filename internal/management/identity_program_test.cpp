// The local identity through the real program: curl against kiv-api as the
// service manager runs it, then a restart on the saved state.
#include <sys/stat.h>

#include "management/program_testing.h"

namespace kiv::management {
namespace {

using namespace testing;

// Follows one state file through setup, adding, removal, a state check and a refused start.
TEST(IdentityProgram, SetupAdministratorsAndRestart) {
  kivtest::TempTree tree;
  Env env = programEnv(tree);
  {
    // The inner scope ends this Api object before the next one is created on the same state.
    Api api(tree, env);
    ASSERT_TRUE(serving()) << api.err();
    Client admin = setUpAdministrator();
    auto me = curl("GET", "/api/me", admin);
    EXPECT_EQ(me.status, 200);
    EXPECT_NE(me.body.find("\"username\":\"admin1\""), std::string::npos) << me.body;

    EXPECT_EQ(curl("POST", "/api/administrators", admin, credentials("operator1")).status, 201);
    // Differs from the existing name only in case, which is enough for the clash.
    auto twice = curl("POST", "/api/administrators", admin, credentials("Operator1"));
    EXPECT_EQ(twice.status, 409);
    EXPECT_EQ(twice.body, "{\"error\":\"administrator already exists\"}\n");

    auto login = curl("POST", "/api/login", signedIn(curl("GET", "/api/status", {})), credentials("operator1"));
    ASSERT_EQ(login.status, 200) << login.body;
    Client op = signedIn(login);
    EXPECT_EQ(curl("GET", "/api/me", op).status, 200);
    // The name comes from the decoded path.
    EXPECT_EQ(curl("DELETE", "/api/administrators/operator%31", admin).status, 200);
    // The session was valid a moment ago; removing the administrator erased it.
    auto gone = curl("GET", "/api/me", op);
    EXPECT_EQ(gone.status, 401);
    EXPECT_EQ(gone.body, "{\"error\":\"authentication required\"}\n");
    EXPECT_NE(api.err().find("KIV local administrator created: actor=\"admin1\" username=\"operator1\"\n"),
              std::string::npos)
        << api.err();
    // The password must not appear in the log.
    EXPECT_EQ(api.err().find(kPassword), std::string::npos);
  }
  {
    Api check(tree, env, {"kiv-api", "-check-state"});
    EXPECT_EQ(check.wait(), 0) << check.err();
    EXPECT_EQ(check.out(), "initialized=true\n");
  }
  // Group read is enough for a refusal: 0640 & 077 is 040, not zero, so loadState fails and the
  // program exits with 1.
  ASSERT_EQ(::chmod("/var/lib/kiv/state.json", 0640), 0);
  Api refused(tree, env);
  EXPECT_EQ(refused.wait(), 1);
  EXPECT_TRUE(refused.err().ends_with(" invalid or nonprivate state file\n")) << refused.err();
}

}  // namespace
}  // namespace kiv::management
