#include "ppk/command.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <map>
#include <thread>

#include "platform/files.h"
#include "platform/options.h"
#include "platform/secret_input.h"
#include "ppk/device.h"
#include "ppk/store.h"
#include "ppk/vici.h"

namespace kiv::ppk {

using platform::Context;
using platform::Result;
using platform::SecretBytes;
using platform::Status;

namespace {

constexpr std::string_view kUsage =
    "usage: kiv-ppk device-init|device-metadata|enroll|metadata|import|lifecycle|serve|unload [options]";
constexpr std::array<platform::Option, 5> kOptionNames = {
    platform::Option{.name = "store"}, platform::Option{.name = "device"}, platform::Option{.name = "enrollment"},
    platform::Option{.name = "key-id"}, platform::Option{.name = "socket"}};

struct Operation {
  std::string_view name;
  std::vector<std::string_view> allowed;
};
const Operation kOperations[] = {
    {"device-init", {"device", "enrollment"}},
    {"device-metadata", {"device"}},
    {"enroll", {"store", "enrollment", "device"}},
    {"metadata", {"store"}},
    {"check", {"store"}},
    {"import", {"store"}},
    {"lifecycle", {"store"}},
    {"serve", {"store", "key-id", "socket"}},
    {"unload", {"key-id", "socket"}},
};

std::unexpected<platform::Error> failWith(std::string_view message) {
  return platform::fail(std::string(message));
}

struct Options {
  std::string store = "/var/lib/kiv-ppk/receiver.enc";
  std::string device = "/var/lib/kiv-ppk/device.enc";
  std::string enrollment;
  std::string keyID;
  std::string socket = "/run/charon.vici";
};

ppkexchange::TimePoint now() { return std::chrono::system_clock::now(); }

Status writeLine(int out, std::string_view text) {
  std::string line(text);
  line += '\n';
  if (!platform::writeAll(out, line)) return failWith("cannot write PPK output");
  return {};
}

template <class T>
Status writeJSON(int out, const T& v) {
  return writeLine(out, ppkexchange::EncodeJSON(v).view());
}

// The enrollment file: an ordinary public file, read whole up to its limit.
Result<std::string> readEnrollment(const Options& o) {
  if (o.enrollment.empty()) return failWith("public enrollment file required");
  const int fd = ::open(o.enrollment.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return failWith("cannot read public enrollment");
  platform::UniqueFd file(fd);
  auto text = bounded(file.get(), kMaxEnrollmentFile);
  if (!text) return std::unexpected(text.error());
  return std::string(text->view());
}

Status deviceInit(const Options& o, int in, int out) {
  auto text = readEnrollment(o);
  if (!text) return std::unexpected(text.error());
  auto enrollment = ParseDeviceEnrollment(*text);
  if (!enrollment) return std::unexpected(enrollment.error());
  auto kek = platform::readSecretInput(in, kKeyBytes + 1);
  if (!kek || kek->size() != kKeyBytes)
    return failWith("device initialization requires exactly 32 raw KEK bytes on stdin");
  auto m = DeviceInit(o.device, *enrollment, *kek);
  if (!m) return failWith("KIV PPK device initialization failed");
  return writeJSON(out, *m);
}

Status enroll(const Options& o, int out) {
  auto text = readEnrollment(o);
  if (!text) return std::unexpected(text.error());
  auto enrollment = ParseEnrollment(*text);
  if (!enrollment) return std::unexpected(enrollment.error());
  auto m = BindDevice(o.store, o.device, *enrollment);
  if (!m) return failWith("KIV PPK binding enrollment failed");
  return writeJSON(out, *m);
}

Status serve(const Context& ctx, const Options& o) {
  if (!ValidKeyID(o.keyID)) return failWith("daemon operation requires exact key-id");
  auto vici = OpenVICI(ctx, o.socket);
  if (!vici) return std::unexpected(vici.error());
  auto store = Open(o.store);
  Status result;
  if (!store) {
    // Whatever an earlier run left loaded goes, whatever stops this one.
    (void)Unload(Context::background(), &*vici, o.keyID);
    result = std::unexpected(store.error());
  } else {
    result = Watch(ctx, &*vici, o.keyID, [&](ppkexchange::TimePoint t) { return store->resolve(t); });
  }
  vici->Close();
  return result;
}

Status unload(const Context& ctx, const Options& o) {
  if (!ValidKeyID(o.keyID)) return failWith("daemon operation requires exact key-id");
  auto vici = OpenVICI(ctx, o.socket);
  if (!vici) return std::unexpected(vici.error());
  Status result = Unload(ctx, &*vici, o.keyID);
  vici->Close();
  return result;
}

Status operate(const Context& ctx, std::string_view op, const Options& o, int in, int out) {
  if (op == "device-init") return deviceInit(o, in, out);
  if (op == "device-metadata") {
    auto m = DevicePublic(o.device);
    if (!m) return std::unexpected(m.error());
    return writeJSON(out, *m);
  }
  if (op == "enroll") return enroll(o, out);
  if (op == "serve") return serve(ctx, o);
  if (op == "unload") return unload(ctx, o);

  auto store = Open(o.store);
  if (!store) return std::unexpected(store.error());
  if (op == "metadata") {
    auto m = store->Metadata();
    if (!m) return std::unexpected(m.error());
    return writeJSON(out, *m);
  }
  if (op == "check") {
    KIV_TRY(store->Ready(now()));
    return writeLine(out, R"({"ready":true})");
  }
  auto token = readToken(in);
  if (!token) return std::unexpected(token.error());
  if (op == "import") {
    auto receipt = store->Import(token->view(), now());
    if (!receipt) return std::unexpected(receipt.error());
    return writeLine(out, *receipt);
  }
  if (!store->Lifecycle(token->view(), now())) return failWith("KIV PPK lifecycle update rejected");
  return writeLine(out,
                   "PPK lifecycle saved; an explicit kiv-ppk serve process controls daemon credentials. "
                   "Existing IKE SAs are unchanged.");
}

}  // namespace

Result<SecretBytes> bounded(int fd, std::size_t n) {
  auto bytes = platform::readSecretInput(fd, n + 1);
  if (!bytes || bytes->size() > n) return failWith("cannot read bounded PPK input");
  return bytes;
}

Result<SecretBytes> readToken(int fd) {
  auto bytes = bounded(fd, kMaxTokenInput);
  if (!bytes) return std::unexpected(bytes.error());
  std::string_view v = bytes->view();
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!v.empty() && space(v.front())) v.remove_prefix(1);
  while (!v.empty() && space(v.back())) v.remove_suffix(1);
  return SecretBytes(v);
}

Status run(const Context& ctx, std::span<const std::string> args, int in, int out) {
  if (args.empty()) return failWith(kUsage);
  const Operation* op = nullptr;
  for (const auto& candidate : kOperations)
    if (args[0] == candidate.name) op = &candidate;
  if (op == nullptr) return failWith("unsupported PPK operation");
  // Every failure of the reader, a request for help and a leftover argument
  // alike, is the one sentence.
  const auto given = platform::readOptions(args.subspan(1), kOptionNames);
  if (given.problem || given.help || !given.rest.empty()) return failWith("invalid PPK options");
  Options o;
  for (const auto& [name, value] : given.values) {
    if (std::find(op->allowed.begin(), op->allowed.end(), name) == op->allowed.end())
      return failWith("PPK command options cannot be combined");
    if (name == "store") o.store = value;
    if (name == "device") o.device = value;
    if (name == "enrollment") o.enrollment = value;
    if (name == "key-id") o.keyID = value;
    if (name == "socket") o.socket = value;
  }
  return operate(ctx, op->name, o, in, out);
}

int commandMain(std::span<const std::string> args) {
  // A closed output pipe must end in the one-line failure, not a silent signal.
  ::signal(SIGPIPE, SIG_IGN);
  // SIGINT and SIGTERM end the run's context instead of the process: blocked
  // here, before any thread exists, and taken by one waiting thread.
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);
  const Context ctx = Context::background().withCancel();
  std::thread([ctx, stops] {
    int sig = 0;
    while (sigwait(&stops, &sig) != 0) {
    }
    ctx.cancel();
  }).detach();

  auto r = run(ctx, args, STDIN_FILENO, STDOUT_FILENO);
  if (!r) {
    (void)platform::writeAll(STDERR_FILENO, r.error().message() + "\n");
    return 1;
  }
  return 0;
}

}  // namespace kiv::ppk
