// Power and update requests through the real kiv-api: curl against it, the
// power agent's and the updater's stand-ins run here as root, and a scripted
// control socket in place of kiv-network.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "kivtest/paths.h"
#include "management/network_testing.h"
#include "management/program_testing.h"

namespace kiv::management {
namespace {

using namespace testing;
using nlohmann::json;

constexpr char kSocket[] = "/run/kiv-network/control.sock";
constexpr char kPowerRequest[] = "/var/lib/kiv/power-request.json";
constexpr char kUpdateRequest[] = "/var/lib/kiv/update-request.json";
constexpr char kUpdateStatus[] = "/var/lib/kiv-updates/status.json";

// The version goes in unescaped, so it must hold no quote or backslash. The rest of the body is
// fixed, so a refusal turns on the version or on the state of the appliance.
std::string install(const std::string& version) {
  return R"({"action":"install","confirmation":"install","version":")" + version + R"(","acknowledgeBackup":true})";
}

Env maintenanceEnv(const kivtest::TempTree& tree) {
  Env env = programEnv(tree);
  env["KIV_POWER_REQUEST"] = kPowerRequest;
  env["KIV_UPDATE_REQUEST"] = kUpdateRequest;
  env["KIV_UPDATE_STATUS"] = kUpdateStatus;
  env["KIV_NETWORK_SOCKET"] = kSocket;
  return env;
}

// kiv-network as the scripted socket: idle, and every change answered 200.
std::unique_ptr<ScriptedSocket> idleNetwork() {
  // mkdir fails on an existing directory, so this can be called once per fresh /run. The caller
  // must hold the returned socket for as long as the API may need the network.
  EXPECT_EQ(::mkdir("/run/kiv-network", 0755), 0);
  return std::make_unique<ScriptedSocket>(kSocket, [](const Received& r) {
    if (r.target == "/network") return ScriptedSocket::Answer{200, R"({"interfaces":[],"networkBusy":false})"};
    return ScriptedSocket::Answer{200, R"({"applied":true})"};
  });
}

// One run of a stand-in as root; its exit status.
int standin(const std::string& script, std::vector<std::string> args) {
  // The interpreter expects the script first, ahead of the script's own arguments.
  args.insert(args.begin(), std::string(KIV_SOURCE_DIR) + "/standins/" + script);
  auto r = platform::runProcess(platform::Context::background().withTimeout(std::chrono::seconds(60)),
                                "/usr/bin/python3", args, {.mergeOutput = true});
  EXPECT_NE(r.exitStatus, 2) << r.output;
  return r.exitStatus;
}

// Takes the waiting request: its file disappears and the status file names the work under way. The
// work directory is shared with updaterFinish, which must come after this.
int updaterTake(const kivtest::TempTree& tree) {
  return standin("kiv-updater.py", {"take", kUpdateRequest, kUpdateStatus, tree.path("updater-work"), "0"});
}
int updaterFinish(const kivtest::TempTree& tree, const std::string& outcome, const std::string& offered = "") {
  std::vector<std::string> args{"finish", kUpdateStatus, tree.path("updater-work"), "0", outcome};
  // The offered version is passed only when there is one, so that the script never sees an empty
  // argument.
  if (!offered.empty()) args.push_back(offered);
  return standin("kiv-updater.py", args);
}

bool exists(const char* path) {
  struct stat st{};
  // lstat does not follow links, so a dangling symbolic link still counts as present.
  return ::lstat(path, &st) == 0;
}

json updates(const Client& c) {
  auto a = curl("GET", "/api/system/updates", c);
  EXPECT_EQ(a.status, 200) << a.body;
  // Parsing with exceptions off turns a body that is not JSON into a discarded value instead of
  // throwing here.
  return json::parse(a.body, nullptr, false);
}

// The final newline is part of the expected body. The message is not escaped, so it must hold no
// quote or backslash.
std::string errorBody(std::string_view message) { return "{\"error\":\"" + std::string(message) + "\"}\n"; }

// The names in /var/lib/kiv that a request left: the request file only.
std::vector<std::string> requestLeftovers() {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator("/var/lib/kiv")) {
    auto n = e.path().filename().string();
    // Matches the dotted names only, not the request files themselves; an empty result means that
    // no extra file stayed beside the request.
    if (n.starts_with(".power-request-") || n.starts_with(".update-request-")) out.push_back(n);
  }
  return out;
}

TEST(MaintenanceProgram, PowerRequestReachesTheAgentOnceUntilRestart) {
  kivtest::TempTree tree;
  auto network = idleNetwork();
  Api api(tree, maintenanceEnv(tree));
  ASSERT_TRUE(serving()) << api.err();
  Client admin = setUpAdministrator();

  // The confirmation must match the action in case as well, and a refused request must leave no
  // file for the agent to find.
  auto refused = curl("POST", "/api/system/power", admin, R"({"action":"restart","confirmation":"RESTART"})");
  EXPECT_EQ(refused.status, 400);
  EXPECT_FALSE(exists(kPowerRequest));

  auto queued = curl("POST", "/api/system/power", admin, R"({"action":"restart","confirmation":"restart"})");
  EXPECT_EQ(queued.status, 202) << queued.body;
  EXPECT_EQ(queued.body, "{\"action\":\"restart\",\"status\":\"scheduled\"}\n");
  struct stat st{};
  ASSERT_EQ(::lstat(kPowerRequest, &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  const std::string request = slurp(kPowerRequest);
  // The whole file is one JSON line with its newline. The time is matched as digits only, since it
  // changes with each run.
  EXPECT_TRUE(RE2::FullMatch(request, R"(\{"action":"restart","requestedAt":\d+\}\n)")) << request;
  EXPECT_TRUE(requestLeftovers().empty());
  EXPECT_NE(api.err().find("KIV power request scheduled: principal=\"local:"), std::string::npos) << api.err();

  const std::string record = tree.path("power-actions");
  EXPECT_EQ(standin("kiv-power-agent.py", {kPowerRequest, record}), 0);
  EXPECT_EQ(slurp(record), "restart\n");
  EXPECT_FALSE(exists(kPowerRequest));

  // The request file is gone by now, so its absence does not end the wait. Another action, even a
  // different one, is still refused.
  auto again = curl("POST", "/api/system/power", admin, R"({"action":"shutdown","confirmation":"shutdown"})");
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.body, errorBody("a host power action is already scheduled"));
  EXPECT_FALSE(exists(kPowerRequest));
  // The refused request wrote nothing, so the agent finds nothing to take and ends with 1.
  EXPECT_EQ(standin("kiv-power-agent.py", {kPowerRequest, record}), 1);
  EXPECT_TRUE(updates(admin)["powerPending"].get<bool>());
}

TEST(MaintenanceProgram, PowerRequestFromBeforeStartStaysUnchanged) {
  kivtest::TempTree tree;
  // The API is not running yet, so the test makes the directory that the planted request needs.
  ASSERT_EQ(::mkdir("/var/lib/kiv", 0700), 0);
  const std::string left = "{\"action\":\"shutdown\",\"requestedAt\":1700000000}\n";
  {
    // The inner block closes the stream, so the request is fully written before the API starts.
    std::ofstream f(kPowerRequest);
    f << left;
  }
  auto network = idleNetwork();
  Api api(tree, maintenanceEnv(tree));
  ASSERT_TRUE(serving()) << api.err();
  Client admin = setUpAdministrator();

  auto refused = curl("POST", "/api/system/power", admin, R"({"action":"restart","confirmation":"restart"})");
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.body, errorBody("a host power action is already scheduled"));
  // The old shutdown request must be neither replaced by the new restart nor removed.
  EXPECT_EQ(slurp(kPowerRequest), left);
  EXPECT_TRUE(requestLeftovers().empty());
  // Updates wait for it too.
  auto check = curl("POST", "/api/system/updates", admin, R"({"action":"check"})");
  EXPECT_EQ(check.status, 409);
  EXPECT_EQ(check.body, errorBody("a host power action is already scheduled"));
}

TEST(MaintenanceProgram, UpdatesDrivenThroughTheUpdater) {
  kivtest::TempTree tree;
  ASSERT_EQ(::mkdir("/var/lib/kiv-updates", 0755), 0);
  auto network = idleNetwork();
  Api api(tree, maintenanceEnv(tree));
  ASSERT_TRUE(serving()) << api.err();
  Client admin = setUpAdministrator();

  json first = updates(admin);
  EXPECT_EQ(first["enabled"], true);
  EXPECT_EQ(first["state"], "idle");
  // The directory exists but holds no status file yet; that counts as idle, not as an error.
  EXPECT_EQ(first["message"], "Update information has not been checked yet.");
  EXPECT_EQ(first["pending"], false);

  // A check: pending from the request until the status names it finished.
  auto check = curl("POST", "/api/system/updates", admin, R"({"action":"check"})");
  ASSERT_EQ(check.status, 202) << check.body;
  const std::string checkID = json::parse(check.body)["requestId"];
  EXPECT_TRUE(RE2::FullMatch(checkID, "[0-9a-f]{32}"));
  // The id in the answer is the one in the file, which lets the page tell its own request from
  // another in later status reports.
  EXPECT_EQ(json::parse(slurp(kUpdateRequest))["requestId"], checkID);
  EXPECT_EQ(updates(admin)["pending"], true);
  auto second = curl("POST", "/api/system/updates", admin, R"({"action":"check"})");
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(second.body, errorBody("an update operation is already pending"));
  // The refused second check must not overwrite the waiting request, whose id the first caller
  // already holds.
  EXPECT_EQ(json::parse(slurp(kUpdateRequest))["requestId"], checkID);
  EXPECT_TRUE(requestLeftovers().empty());

  ASSERT_EQ(updaterTake(tree), 0);
  EXPECT_FALSE(exists(kUpdateRequest));
  json checking = updates(admin);
  EXPECT_EQ(checking["state"], "checking");
  // The request file is gone, but the status says "checking", so the operation stays pending with
  // no gap between the two.
  EXPECT_EQ(checking["pending"], true);
  // Finishing with an offered version is what makes that version available to install below.
  ASSERT_EQ(updaterFinish(tree, "idle", "1.2.4-1.el9"), 0);
  json checked = updates(admin);
  EXPECT_EQ(checked["pending"], false);
  EXPECT_EQ(checked["requestId"], checkID);
  EXPECT_EQ(checked["availableVersion"], "1.2.4-1.el9");
  EXPECT_EQ(checked["updateAvailable"], true);

  // An installation of another version than the offered one, then the offered one.
  auto other = curl("POST", "/api/system/updates", admin, install("1.2.5-1.el9"));
  // A well-formed version that is not the offered one is a conflict, 409. The next one, with
  // release 0, breaks the version rule itself and gets 400.
  EXPECT_EQ(other.status, 409);
  EXPECT_EQ(other.body, errorBody("available update changed; check for updates again"));
  auto zero = curl("POST", "/api/system/updates", admin, install("1.2.3-0.el9"));
  EXPECT_EQ(zero.status, 400);
  EXPECT_FALSE(exists(kUpdateRequest));
  auto installing = curl("POST", "/api/system/updates", admin, install("1.2.4-1.el9"));
  ASSERT_EQ(installing.status, 202) << installing.body;
  ASSERT_EQ(updaterTake(tree), 0);
  EXPECT_EQ(updates(admin)["state"], "installing");

  // While the updater installs: no power action, no interface change.
  auto power = curl("POST", "/api/system/power", admin, R"({"action":"restart","confirmation":"restart"})");
  EXPECT_EQ(power.status, 409);
  EXPECT_EQ(power.body, errorBody("wait for the current update operation before restarting or shutting down"));
  EXPECT_FALSE(exists(kPowerRequest));
  // Counts what the network service has received so far. The same count after the refusal shows
  // that nothing was passed on to it.
  const auto before = network->received().size();
  auto configure = curl("POST", "/api/network/configure", admin,
                        R"({"method":"dhcp","confirmation":"apply","interface":"eth1"})");
  EXPECT_EQ(configure.status, 409);
  EXPECT_EQ(configure.body, errorBody("wait for appliance maintenance to finish"));
  EXPECT_EQ(network->received().size(), before);

  ASSERT_EQ(updaterFinish(tree, "idle"), 0);
  json installed = updates(admin);
  EXPECT_EQ(installed["pending"], false);
  EXPECT_EQ(installed["installedVersion"], "1.2.4-1.el9");
  // Installing alone does not finish the job: the new version waits for the separate activate
  // request below.
  EXPECT_EQ(installed["activationRequired"], true);
  EXPECT_EQ(installed["backupAvailable"], true);

  // A failed activation ends the request as well.
  auto activate = curl("POST", "/api/system/updates", admin,
                       R"({"action":"activate","confirmation":"activate","version":"1.2.4-1.el9","acknowledgeBackup":true})");
  ASSERT_EQ(activate.status, 202) << activate.body;
  ASSERT_EQ(updaterTake(tree), 0);
  EXPECT_EQ(updates(admin)["state"], "activating");
  ASSERT_EQ(updaterFinish(tree, "failed"), 0);
  json failed = updates(admin);
  EXPECT_EQ(failed["state"], "failed");
  EXPECT_EQ(failed["pending"], false);
  EXPECT_NE(api.err().find("KIV update request scheduled: principal=\"local:"), std::string::npos) << api.err();
  // With the update over, even by failure, the restart refused earlier is now accepted.
  EXPECT_EQ(curl("POST", "/api/system/power", admin, R"({"action":"restart","confirmation":"restart"})").status, 202);
}

TEST(MaintenanceProgram, StatusFileBreakingARuleMakesUpdatesUnavailable) {
  kivtest::TempTree tree;
  ASSERT_EQ(::mkdir("/var/lib/kiv-updates", 0755), 0);
  auto network = idleNetwork();
  Api api(tree, maintenanceEnv(tree));
  ASSERT_TRUE(serving()) << api.err();
  Client admin = setUpAdministrator();

  std::string atLimit = R"({"state":"idle","message":"ready"})";
  // Pads with spaces to exactly 16384 bytes. White space after the value is valid JSON, so the
  // later case with one more space fails by its size alone.
  atLimit.resize(16384, ' ');
  struct Case {
    std::string name, bytes;
    mode_t mode;
    uid_t uid;
    int status;
  };
  // Modes 0640 and 0600 pass, while group write (0660) or reading by others (0644) is refused. The
  // other failing cases keep mode 0640 and break one other rule each.
  const Case cases[] = {
      {"0640 at the size limit", atLimit, 0640, 0, 200},
      {"0600", R"({"state":"idle"})", 0600, 0, 200},
      {"0660", R"({"state":"idle"})", 0660, 0, 503},
      {"0644", R"({"state":"idle"})", 0644, 0, 503},
      {"another owner", R"({"state":"idle"})", 0640, 1000, 503},
      {"16,385 bytes", atLimit + " ", 0640, 0, 503},
      {"unknown member", R"({"state":"idle","extra":true})", 0640, 0, 503},
      {"release zero", R"({"installedVersion":"1.2.3-0.el9"})", 0640, 0, 503},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(kUpdateStatus);
    {
      std::ofstream f(kUpdateStatus);
      f << c.bytes;
    }
    ASSERT_EQ(::chown(kUpdateStatus, c.uid, 0), 0);
    // Set explicitly because the mode of a newly created file depends on the umask. The file
    // changes under a running API, so each request must look at it afresh.
    ASSERT_EQ(::chmod(kUpdateStatus, c.mode), 0);
    auto a = curl("GET", "/api/system/updates", admin);
    EXPECT_EQ(a.status, c.status) << a.body;
    if (c.status == 503) {
      EXPECT_EQ(a.body, errorBody("update information is unavailable; inspect appliance logs"));
      // An unusable status must not be taken for "no update running": the power action is refused
      // with 503 instead of going ahead.
      auto power = curl("POST", "/api/system/power", admin, R"({"action":"restart","confirmation":"restart"})");
      EXPECT_EQ(power.status, 503);
      EXPECT_EQ(power.body, errorBody("cannot determine whether an update is running"));
    }
  }
}

TEST(MaintenanceProgram, ManagementAccessSendsTheSavedSetting) {
  kivtest::TempTree tree;
  auto network = idleNetwork();
  Env env = maintenanceEnv(tree);
  // The two switches have opposite values, so the "enabled":false expected below can only come
  // from allow_vpn_https.
  env["KIV_DEFAULT_CONFIG"] =
      tree.write("access.json",
                 R"({"name":"lab","management":{"allow_vpn_https":false},"wan":{},"vpn":{},"routing":{},)"
                 R"("tls":{"allow_management_web":true}})");
  Api api(tree, env);
  ASSERT_TRUE(serving()) << api.err();
  Client admin = setUpAdministrator();

  auto draft = curl("GET", "/api/config", admin);
  ASSERT_EQ(draft.status, 200) << draft.body;
  const auto revision = json::parse(draft.body)["revision"].get<std::int64_t>();
  // The request carries only the revision. The value to apply comes from the saved configuration,
  // not from the caller.
  auto applied = curl("POST", "/api/system/management-access", admin,
                      "{\"revision\":" + std::to_string(revision) + "}");
  EXPECT_EQ(applied.status, 200) << applied.body;
  EXPECT_EQ(applied.body, R"({"applied":true})");
  auto got = network->received();
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back().method, "POST");
  EXPECT_EQ(got.back().target, "/network/vpn-profiles/management-access");
  EXPECT_EQ(got.back().body, R"({"enabled":false})");
  // The change reaches the network service under the owner of the local administrator who asked
  // for it.
  EXPECT_EQ(got.back().owner, localOwner());

  // A saved change makes the revision the page loaded an old one.
  auto saved = curl("PUT", "/api/config", admin,
                    "{\"config\":" + json::parse(draft.body)["config"].dump() + ",\"revision\":" +
                        std::to_string(revision) + "}");
  ASSERT_EQ(saved.status, 200) << saved.body;
  const auto before = network->received().size();
  auto stale = curl("POST", "/api/system/management-access", admin,
                    "{\"revision\":" + std::to_string(revision) + "}");
  EXPECT_EQ(stale.status, 409);
  EXPECT_EQ(stale.body,
            errorBody("Configuration changed; reload System Settings before applying management access"));
  // The stale request must be refused before anything is sent to the network service.
  EXPECT_EQ(network->received().size(), before);
  EXPECT_EQ(curl("GET", "/api/system/management-access", admin).status, 404);
}

}  // namespace
}  // namespace kiv::management
