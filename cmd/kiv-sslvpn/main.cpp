// kiv-sslvpn, the SSL VPN gateway: its command line, the start-up that turns the
// runtime file into running gateways behind one TLS listener, the two tasks that
// carry the service, and the stop. Start-up goes step by step and ends at the
// first failure with that step's sentence; whatever it created up to then is
// released on the way out, and nothing on the host is changed: the runtime file,
// the credentials and the devices are kiv-network's.

#include <pthread.h>
#include <signal.h>

#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/crypto.h"
#include "platform/http_server.h"
#include "platform/log.h"
#include "platform/options.h"
#include "radiusauth/client.h"
#include "sslgateway/accounts.h"
#include "kiv-sslvpn/discovery.h"
#include "sslgateway/profiles.h"
#include "sslvpnruntime/runtime.h"
#include "kiv-sslvpn/tun_linux.h"
#include "vpnusers/store.h"

namespace kiv::sslgateway {

namespace http = platform::http;
using platform::fail;
using platform::Status;
using namespace std::chrono_literals;
using sslvpnruntime::TLSRuntime;
using sslvpnruntime::decodeConfig;
using sslvpnruntime::effectiveConfigs;
using sslvpnruntime::errConfig;
using sslvpnruntime::readPrivate;

namespace {

constexpr char kDefaultRuntimeFile[] = "/etc/kiv/vpn/tls.json";
constexpr char kStopped[] = "VPN runtime stopped; inspect operator configuration and packet device";

// The TLS inputs and the authenticator of one effective configuration.
struct profileInputs {
  TLSOptions tls;
  std::shared_ptr<Authenticator> auth;
};

platform::Result<profileInputs> readInputs(const TLSRuntime& c) {
  profileInputs in;
  in.tls.AuthMode = c.Gateway.AuthMode;
  in.tls.CertificatePolicy = c.Gateway.CertificatePolicy;
  auto cert = readPrivate(c.Certificate);
  if (!cert) return std::unexpected(cert.error());
  in.tls.CertificatePEM = std::move(*cert);
  auto key = readPrivate(c.PrivateKey);
  if (!key) return std::unexpected(key.error());
  in.tls.PrivateKeyPEM = platform::SecretBytes(*key);
  platform::wipe(*key);
  if (c.Gateway.AuthMode == "certificate") {
    auto ca = readPrivate(c.ClientCA);
    if (!ca) return std::unexpected(ca.error());
    in.tls.ClientCAPEM = std::move(*ca);
    if (!c.CRL.empty()) {
      auto crl = readPrivate(c.CRL);
      if (!crl) return std::unexpected(crl.error());
      in.tls.CRLPEM = std::move(*crl);
    }
  }

  if (c.AuthBackend == "tavik-radius" || c.AuthBackend == "radius") {
    auto secret = readPrivate(c.Radius->SecretFile);
    if (!secret) return std::unexpected(secret.error());
    auto client = radiusauth::Client::New(*secret, *c.Radius);
    platform::wipe(*secret);
    if (!client) return std::unexpected(errConfig());
    in.auth = std::move(*client);
  } else if (!(c.Gateway.AuthMode == "certificate" && c.Gateway.CertificatePolicy == "ca")) {
    // Each profile has a handle of its own, also on a store another one names.
    auto store = vpnusers::Open(c.UserStore);
    if (!store) return fail("VPN account store unavailable");
    in.auth = std::make_shared<accounts>(std::move(*store));
  }
  return in;
}

// The run-time members of a profile's policy.
Config completed(Config gateway, const std::string& device, SystemTime deadline, CertificateCheck check) {
  gateway.CertificateDeadline = deadline;
  gateway.CertificateVerifier = std::move(check);
  gateway.PacketDomain = device;
  gateway.ProbeTarget = tunnelProbeTarget(device);
  gateway.SessionClosed = [](std::string_view reason, int frameType) {
    platform::logf("SSL VPN tunnel closed: reason={} frame_type={}", reason, frameType);
  };
  gateway.PacketDropped = [](std::string_view reason) { platform::logf("SSL VPN packet dropped: reason={}", reason); };
  return gateway;
}

// Two slots, one per task, so a report never waits; the wait also ends with ctx.
class errorChannel {
 public:
  void report(Status s) {
    std::lock_guard l(mu_);
    if (!first_) first_ = std::move(s);
    cv_.notify_all();
  }
  void wake() {
    std::lock_guard l(mu_);
    cv_.notify_all();
  }
  // Whether a task reported before `stop` ended.
  bool wait(const platform::Context& stop) {
    auto watch = stop.withCancel();
    std::thread watcher([&] {
      while (!watch.done()) (void)watch.sleep(1h);
      wake();
    });
    bool reported = false;
    {
      std::unique_lock l(mu_);
      cv_.wait(l, [&] { return first_.has_value() || stop.done(); });
      reported = first_.has_value() && !stop.done();
    }
    watch.cancel();
    watcher.join();
    return reported;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Status> first_;
};

// What start-up holds, released in this order on every way out.
struct holdings {
  std::unique_ptr<http::Server> http;
  std::shared_ptr<Profiles> group;
  std::vector<std::shared_ptr<Server>> servers;
  std::shared_ptr<PacketDevice> primaryDevice;
  std::vector<profileInputs> inputs;

  ~holdings() {
    http.reset();
    if (group) (void)group->Close();
    for (auto& s : servers) (void)s->Close();
    if (primaryDevice) (void)primaryDevice->Close();
    for (auto& in : inputs) in.tls.PrivateKeyPEM.clear();
  }
};

// The whole lifetime under `stop`: start-up, serving until `stop` ends or a task
// ends, shut-down. Returns only after everything it created is released; the
// failure is the operator's sentence.
Status run(const platform::Context& stop, const std::string& path) {
  if (!operatorRoot()) return fail("VPN runtime requires a Linux root operator");
  auto bytes = readPrivate(path);
  if (!bytes) return std::unexpected(errConfig());
  auto runtime = decodeConfig(*bytes);
  if (!runtime) return std::unexpected(errConfig());
  const auto configs = effectiveConfigs(*runtime);

  holdings held;
  for (const auto& c : configs) {
    auto in = readInputs(c);
    if (!in) return std::unexpected(in.error());
    held.inputs.push_back(std::move(*in));
  }
  std::vector<TLSOptions> tlsInputs;
  for (const auto& in : held.inputs) tlsInputs.push_back(in.tls);
  auto listenerTLS = ProfileTLSConfig(tlsInputs);
  for (auto& t : tlsInputs) t.PrivateKeyPEM.clear();
  if (!listenerTLS) return std::unexpected(listenerTLS.error());

  const auto& primary = configs.front();
  Config primaryPolicy =
      completed(primary.Gateway, primary.TunInterface, listenerTLS->deadlines[0], listenerTLS->checks[0]);
  std::map<std::string, std::shared_ptr<PacketDevice>> devices;
  auto device = openTUN(primary.TunInterface);
  if (!device) return std::unexpected(device.error());
  held.primaryDevice = *device;
  devices[primary.TunInterface] = *device;
  auto primaryServer = New(held.inputs[0].auth, *device, std::move(primaryPolicy));
  if (!primaryServer) return fail("invalid VPN gateway policy");
  held.servers.push_back(*primaryServer);

  const bool groupMode = configs.size() > 1 || !primary.Gateway.ProfileName.empty();
  if (groupMode) {
    for (std::size_t i = 1; i < configs.size(); ++i) {
      const auto& c = configs[i];
      std::shared_ptr<PacketDevice> dev;
      bool attached = false;
      if (auto it = devices.find(c.TunInterface); it != devices.end()) {
        dev = it->second;
      } else {
        auto opened = openTUN(c.TunInterface);
        if (!opened) return std::unexpected(opened.error());
        dev = *opened;
        devices[c.TunInterface] = dev;
        attached = true;
      }
      auto server = New(held.inputs[i].auth, dev,
                        completed(c.Gateway, c.TunInterface, listenerTLS->deadlines[i], listenerTLS->checks[i]));
      if (!server) {
        if (attached) (void)dev->Close();
        return fail("invalid SSL profile policy");
      }
      held.servers.push_back(*server);
    }
    auto group = NewProfiles(held.servers);
    if (!group) return std::unexpected(group.error());
    held.group = *group;
    held.group->AdditionalDiscovery = [listen = primary.Listen] {
      return activeIKEProfilesFrom(kVPNProfilesDirectory, listen, probeSocket, interfaceIPv4);
    };
  }

  auto listener = http::listenTCP(primary.Listen);
  if (!listener) return fail("VPN listener unavailable");

  http::Limits limits;
  limits.readHeader = 10s;
  limits.readRequest = 20s;
  limits.write = http::Duration::max();
  limits.idle = 30s;
  limits.maxHeaderBytes = 16384;
  // The gateway's server messages are discarded.
  limits.quiet = true;
  http::Handler handler;
  if (held.group) {
    handler = [group = held.group](http::Request& r, http::Response& w) { group->ServeHTTP(w, r); };
  } else {
    handler = [server = held.servers.front()](http::Request& r, http::Response& w) { server->ServeHTTP(w, r); };
  }
  held.http = std::make_unique<http::Server>(std::move(handler), limits, http::TLS{listenerTLS->config.nativeHandle()});

  errorChannel channel;
  std::thread runGateway([&] {
    channel.report(held.group ? held.group->Run(stop) : held.servers.front()->Run(stop));
  });
  std::thread serveTLS([&, fd = std::move(*listener)]() mutable { channel.report(held.http->serve(std::move(fd))); });
  const bool failed = channel.wait(stop);

  // The HTTP server first, so no request reaches a gateway that is closing; the
  // tunnels it handed over are the gateway's to end.
  held.http->shutdown(0s);
  serveTLS.join();
  if (held.group) {
    (void)held.group->Close();
  } else {
    (void)held.servers.front()->Close();
  }
  runGateway.join();
  if (failed) return fail(kStopped);
  return {};
}

const platform::Option kOptions[] = {
    {.name = "config", .usage = "root-private runtime configuration", .defaultValue = kDefaultRuntimeFile},
};

// The program: command line, SIGINT and SIGTERM as the stop, run, exit status.
int Main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto read = platform::readOptions(args, kOptions);
  const std::string usage = platform::optionsUsage(argc > 0 ? argv[0] : "kiv-sslvpn", kOptions);
  if (read.help) {
    std::fputs(usage.c_str(), stderr);
    return 0;
  }
  if (read.problem) {
    std::fprintf(stderr, "%s\n%s", read.problem->c_str(), usage.c_str());
    return 2;
  }
  if (!read.rest.empty()) {
    platform::logLine("unexpected VPN runtime arguments");
    return 1;
  }

  // SIGINT and SIGTERM only end the stop context: blocked in every thread, taken
  // by one waiting thread. Start-up runs to its end either way.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  signal(SIGPIPE, SIG_IGN);
  auto stop = platform::Context::background().withCancel();
  std::thread([signals, stop] {
    int sig = 0;
    while (sigwait(&signals, &sig) != 0) {
    }
    stop.cancel();
  }).detach();

  auto result = run(stop, read.value("config", kDefaultRuntimeFile));
  if (!result) {
    platform::logLine(result.error().message());
    return 1;
  }
  return 0;
}

}  // namespace
}  // namespace kiv::sslgateway

int main(int argc, char** argv) { return kiv::sslgateway::Main(argc, argv); }
