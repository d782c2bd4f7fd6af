// Service DNS readiness: the resolver configuration rules on text, the read of
// /etc/resolv.conf in the sandbox's /etc, and the route questions through a
// scripted runner (the host kernel has no VRF; the VM tier asks a real one).
#include "hostnetwork/routing_service_dns.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "kivtest/fake_runner.h"
#include "kivtest/tempdir.h"

namespace kiv::hostnetwork {
namespace {

using kivtest::FakeRunner;
using platform::Context;

// These repeat the messages of the code word for word, because the tests compare whole messages; a
// change of wording there has to be made here as well.
const std::string kStub = "service VRFs require reachable non-stub DNS servers";
const std::string kExplicit = "service VRFs require explicit DNS servers";
const std::string kNoRoute = "system DNS has no usable route in the selected service VRF";

std::string servers(int n) {
  std::string s;
  for (int i = 1; i <= n; ++i) s += "nameserver 10.0.0." + std::to_string(i) + "\n";
  return s;
}

TEST(ServiceResolvers, Rules) {
  struct Case {
    std::string name;
    std::string text;
    std::string error;                  // empty: accepted
    std::vector<std::string> expected;  // canonical text, in order
  };
  // A refused case leaves its expected list empty, as only the message is compared. The one with a
  // bad server after a good one shows that a single bad line refuses the whole list.
  const std::vector<Case> cases = {
      {"private IPv4 and unique-local IPv6", "nameserver 192.168.1.1\nnameserver fd00::0:53\n", "",
       {"192.168.1.1", "fd00::53"}},
      {"comments, search, options and blanks ignored",
       "# generated\n#nameserver 127.0.0.53\nsearch example.com\n\noptions edns0\n"
       "  nameserver\t10.0.0.1 trailing words\nnameservers 127.0.0.1\n",
       "", {"10.0.0.1"}},
      {"last line without newline", "nameserver 9.9.9.9", "", {"9.9.9.9"}},
      {"eight servers", servers(8), "",
       {"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4", "10.0.0.5", "10.0.0.6", "10.0.0.7",
        "10.0.0.8"}},
      {"nine servers", servers(9), kExplicit, {}},
      {"only search and options", "search example.com\noptions ndots:2\n", kExplicit, {}},
      {"empty", "", kExplicit, {}},
      {"nameserver without address", "nameserver 10.0.0.1\nnameserver\n",
       "invalid system nameserver", {}},
      {"local stub", "nameserver 127.0.0.53\n", kStub, {}},
      {"IPv6 loopback", "nameserver ::1\n", kStub, {}},
      {"IPv6 link-local with zone", "nameserver fe80::1%eth0\n", kStub, {}},
      {"IPv6 link-local", "nameserver fe80::1\n", kStub, {}},
      {"IPv4 link-local", "nameserver 169.254.169.254\n", kStub, {}},
      {"unspecified", "nameserver 0.0.0.0\n", kStub, {}},
      {"IPv6 unspecified", "nameserver ::\n", kStub, {}},
      {"limited broadcast", "nameserver 255.255.255.255\n", kStub, {}},
      {"multicast", "nameserver 224.0.0.251\n", kStub, {}},
      {"IPv6 multicast", "nameserver ff02::fb\n", kStub, {}},
      {"a name", "nameserver dns.example\n", kStub, {}},
      {"leading zero", "nameserver 010.0.0.1\n", kStub, {}},
      {"bad server after good ones", "nameserver 10.0.0.1\nnameserver 127.0.0.1\n", kStub, {}},
  };
  for (const auto& c : cases) {
    auto got = serviceResolvers(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().message();
      std::vector<std::string> texts;
      // Comparing text also checks the canonical form: "fd00::0:53" in the input comes back as
      // "fd00::53".
      for (const auto& a : *got) texts.push_back(toString(a));
      EXPECT_EQ(texts, c.expected) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message(), c.error) << c.name;
    }
  }
}

TEST(ServiceResolvers, SizeLimit) {
  std::string text = "nameserver 10.0.0.1\n";
  // The first line is 20 bytes, so 65516 filler characters bring the text to exactly 65536, the
  // largest size accepted. The filler is a comment line and adds no server.
  text += std::string(65536 - text.size(), '#');
  EXPECT_TRUE(serviceResolvers(text));
  // One byte more, 65537, is refused before any line is looked at, although the server line is
  // still good.
  text += "#";
  auto got = serviceResolvers(text);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "oversized system resolver configuration");
}

// /etc/resolv.conf in the sandbox's /etc overlay.
class ResolvConf : public ::testing::Test {
 protected:
  // Each test starts without the file. unlink removes a symbolic link itself and not its target,
  // so a link left by another test goes too; the result is ignored because the file may not exist.
  void SetUp() override { ::unlink(kResolvConfPath); }
  void write(const std::string& path, const std::string& text, mode_t mode = 0644) {
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the mode is changed.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    // The mode is set explicitly because the umask would otherwise take bits away from a new file,
    // such as the group write bit of 0664.
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
  }
  kivtest::TempTree tree;
};

TEST_F(ResolvConf, ReadThroughLinks) {
  const std::string target = tree.write("resolv.conf", "nameserver 10.9.8.7\n", 0644);
  // The check runs on the resolved path, which lies in this tree, so its root directory gets a
  // mode without write permission for group or others.
  ASSERT_EQ(::chmod(tree.root().c_str(), 0755), 0);
  ASSERT_EQ(::symlink(target.c_str(), kResolvConfPath), 0);
  // The link itself could not be opened without following it, so success here shows that the path
  // was resolved first.
  auto got = readServiceResolvers();
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ(toString((*got)[0]), "10.9.8.7");
}

TEST_F(ResolvConf, Refusals) {
  // A failed ASSERT leaves only this lambda, not the test, so the refusals after it still run; the
  // label tells them apart.
  auto expectError = [](const std::string& what, const std::string& message) {
    auto got = readServiceResolvers();
    ASSERT_FALSE(got) << what;
    EXPECT_EQ(got.error().message(), message) << what;
  };
  // SetUp removed the file and nothing has been written yet, so this has to come before the first
  // write. The error comes from resolving the path.
  auto missing = readServiceResolvers();
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(platform::kNotFound)) << missing.error().message();

  // The content is valid, so only the mode 0664 can cause the refusal.
  write(kResolvConfPath, "nameserver 10.0.0.1\n", 0664);
  expectError("group-writable", "host-control path is writable by another account");

  // 20 bytes and 70000 more are 70020, over the limit of 65536. The bounded read refuses this, and
  // its error is turned into the message that SizeLimit expects for text.
  write(kResolvConfPath, "nameserver 10.0.0.1\n" + std::string(70000, '#'), 0644);
  expectError("oversized", "oversized system resolver configuration");

  write(kResolvConfPath, "nameserver 127.0.0.53\noptions edns0 trust-ad\n", 0644);
  expectError("stub resolver", kStub);
}

Context ctx() { return Context::background(); }

// The third value is the same in each test, since the readiness check uses only the two VRF names.
servicecontext::Context context(std::string management, std::string wan) {
  return {std::move(management), std::move(wan), "g"};
}

TEST_F(ResolvConf, NoVRFReadsNothing) {
  // No /etc/resolv.conf at all: it is not even looked at.
  FakeRunner fake;
  // The runner is set although no command is scripted. Success also shows that the resolver file
  // was not needed, as a missing one would have returned an error.
  Server server;
  server.Run = fake.runner();
  EXPECT_TRUE(routingServiceDNSReady(server, ctx(), context("", "")));
}

TEST_F(ResolvConf, EachServerInEachVRFOnce) {
  // The second address is written with leading zeros, while the commands below expect
  // 2001:db8::53: the query uses the parsed address, not the text from the file.
  write(kResolvConfPath, "nameserver 10.0.0.53\nnameserver 2001:db8::0053\n");
  // This answer has no type and the IPv6 one says "unicast", so the two cover both accepted forms.
  const std::string ok4 = R"([{"dst":"10.0.0.53","dev":"eth1","prefsrc":"10.1.0.1","flags":[],"uid":0,"cache":[]}])";
  const std::string ok6 = R"([{"dst":"2001:db8::53","dev":"eth1","type":"unicast","pref":"medium"}])";
  {
    SCOPED_TRACE("same VRF for both");
    FakeRunner fake;
    // Two questions are scripted and not four: the second "blue" is a duplicate and is skipped.
    // Only the IPv6 question starts with "-6".
    fake.expect("/usr/sbin/ip", {"-j", "route", "get", "10.0.0.53", "vrf", "blue"}).returns(ok4);
    fake.expect("/usr/sbin/ip", {"-6", "-j", "route", "get", "2001:db8::53", "vrf", "blue"}).returns(ok6);
    Server server;
    server.Run = fake.runner();
    EXPECT_TRUE(routingServiceDNSReady(server, ctx(), context("blue", "blue")));
  }
  {
    SCOPED_TRACE("two VRFs");
    FakeRunner fake;
    // The VRF is the outer loop, so both servers are asked in blue before either is asked in red.
    fake.expect("/usr/sbin/ip", {"-j", "route", "get", "10.0.0.53", "vrf", "blue"}).returns(ok4);
    fake.expect("/usr/sbin/ip", {"-6", "-j", "route", "get", "2001:db8::53", "vrf", "blue"}).returns(ok6);
    fake.expect("/usr/sbin/ip", {"-j", "route", "get", "10.0.0.53", "vrf", "red"}).returns(ok4);
    fake.expect("/usr/sbin/ip", {"-6", "-j", "route", "get", "2001:db8::53", "vrf", "red"}).returns(ok6);
    Server server;
    server.Run = fake.runner();
    EXPECT_TRUE(routingServiceDNSReady(server, ctx(), context("blue", "red")));
  }
  {
    SCOPED_TRACE("WAN only");
    FakeRunner fake;
    fake.expect("/usr/sbin/ip", {"-j", "route", "get", "10.0.0.53", "vrf", "red"}).returns(ok4);
    fake.expect("/usr/sbin/ip", {"-6", "-j", "route", "get", "2001:db8::53", "vrf", "red"}).returns(ok6);
    Server server;
    server.Run = fake.runner();
    // The empty management name is skipped and does not end the check.
    EXPECT_TRUE(routingServiceDNSReady(server, ctx(), context("", "red")));
  }
}

TEST_F(ResolvConf, UnusableRoutes) {
  write(kResolvConfPath, "nameserver 10.0.0.53\n");
  struct Case {
    std::string name;
    std::string output;
    // True makes the command itself fail, so the result is refused before its output is parsed.
    bool fails = false;
  };
  // The blackhole answer names lo and is already refused for its device. The unreachable one names
  // eth1, so there the type decides.
  const std::vector<Case> cases = {
      {"blackhole", R"([{"type":"blackhole","dst":"10.0.0.53","dev":"lo","flags":[]}])"},
      {"unreachable", R"([{"type":"unreachable","dst":"10.0.0.53","dev":"eth1"}])"},
      {"through lo", R"([{"dst":"10.0.0.53","dev":"lo","flags":[]}])"},
      {"no device", R"([{"dst":"10.0.0.53","flags":[]}])"},
      {"empty device", R"([{"dst":"10.0.0.53","dev":""}])"},
      {"device not text", R"([{"dst":"10.0.0.53","dev":7}])"},
      {"two routes", R"([{"dst":"10.0.0.53","dev":"eth1"},{"dst":"10.0.0.53","dev":"eth2"}])"},
      {"no route", "[]"},
      {"not JSON", "RTNETLINK answers: Network is unreachable"},
      {"command failed", "Error: ipv4: FIB table does not exist.", true},
  };
  // Each answer gets its own runner and server, so no scripted call carries over to the next case.
  for (const auto& c : cases) {
    FakeRunner fake;
    auto& e = fake.expect("/usr/sbin/ip", {"-j", "route", "get", "10.0.0.53", "vrf", "blue"});
    if (c.fails) e.fails(c.output, "exit status 2");
    else e.returns(c.output);
    Server server;
    server.Run = fake.runner();
    auto got = routingServiceDNSReady(server, ctx(), context("blue", ""));
    ASSERT_FALSE(got) << c.name;
    // Every kind of bad answer ends in the same message; neither the command's output nor its exit
    // status reaches the caller.
    EXPECT_EQ(got.error().message(), kNoRoute) << c.name;
  }
}

TEST_F(ResolvConf, FirstUnusableAnswerStops) {
  write(kResolvConfPath, servers(3));
  FakeRunner fake;
  fake.expect("/usr/sbin/ip", {"-j", "route", "get", "10.0.0.1", "vrf", "blue"})
      .returns(R"([{"dst":"10.0.0.1","dev":"eth1"}])");
  fake.expect("/usr/sbin/ip", {"-j", "route", "get", "10.0.0.2", "vrf", "blue"})
      .returns(R"([{"type":"blackhole","dst":"10.0.0.2","dev":"lo"}])");
  Server server;
  server.Run = fake.runner();
  // The second VRF is given to show that the failure in blue also ends the outer loop, before red
  // is reached.
  auto got = routingServiceDNSReady(server, ctx(), context("blue", "red"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), kNoRoute);
}

TEST_F(ResolvConf, ResolverErrorsReturned) {
  // The file can be read but names no server, so the check ends with the resolver error before any
  // route is asked for.
  write(kResolvConfPath, "search example.com\n");
  FakeRunner fake;
  Server server;
  server.Run = fake.runner();
  auto got = routingServiceDNSReady(server, ctx(), context("blue", ""));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), kExplicit);
}

}  // namespace
}  // namespace kiv::hostnetwork
