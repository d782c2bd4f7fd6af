// Fuzz target of what the packet trace reads from outside: the first byte
// picks the reader, the rest is its input. 0: monitor output through
// collectTrace (rows within their bounds, members sorted); 1: a table listing
// through traceObjects (only our four objects, without handles or elements);
// 2: the record file through the cleanup, against a table that is gone.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

#include "hostnetwork/packet_trace.h"
#include "hostnetwork/patterns.h"
#include "hostnetwork/server.h"

namespace h = kiv::hostnetwork;
namespace json = kiv::platform::json;

namespace {

constexpr char kTable[] = "kiv_trace_0123456789abcdef";

void check(bool ok) {
  if (!ok) std::abort();
}

void monitor(std::string_view text) {
  std::size_t at = 0;
  // Pieces of uneven size, so lines cross reads.
  auto read = [&](char* buf, std::size_t n) -> kiv::platform::Result<std::size_t> {
    std::size_t k = std::min({n, text.size() - at, std::size_t{1} + at % 97});
    std::copy_n(text.data() + at, k, buf);
    at += k;
    return k;
  };
  auto got = h::collectTrace(read, kTable);
  check(got.rows.size() <= h::kTraceRows);
  std::size_t bytes = 0;
  for (const auto& row : got.rows) {
    check(row.is_object() && row.contains("id"));
    bytes += json::encode(row).size();
    std::string last;
    for (const auto& [k, v] : row.items()) {
      check(last.empty() || last < k);
      last = k;
    }
  }
  check(bytes <= h::kTraceRowBytes);
}

void listing(std::string_view text) {
  auto objects = h::traceObjects(text, "10.1.0.2");
  if (!objects) return;
  check(objects->is_array() && objects->size() == 4);
  for (const auto& o : *objects) {
    check(o.size() == 1);
    const std::string name = o.begin().key();
    const json::Value& value = o.begin().value();
    check(!value.contains("handle"));
    check(name != "set" || !value.contains("elem"));
  }
  // Normalising the normalised form again changes nothing.
  auto again = h::traceObjects(json::encode(json::Value{{"nftables", *objects}}), "10.1.0.2");
  check(again && *again == *objects);
}

h::Server& server() {
  static h::Server* s = [] {
    char dir[] = "/tmp/kiv-trace-fuzz-XXXXXX";
    if (::mkdtemp(dir) == nullptr) std::abort();
    auto* srv = new h::Server;
    srv->StateDir = dir;
    srv->Run = [](const kiv::platform::Context&, const std::string&, const std::vector<std::string>& args) {
      check(args.size() == 5 && h::traceTablePattern().matches(args[4]));
      return kiv::platform::CommandResult{"Error: No such file or directory", kiv::platform::Error("exit status 1")};
    };
    return srv;
  }();
  return *s;
}

void record(std::string_view bytes) {
  const std::string path = server().StateDir + "/packet-trace.json";
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  ::chmod(path.c_str(), 0600);
  auto st = server().traceCleanup(kiv::platform::Context::background());
  // A record that reads is removed with its gone table; one that does not stays.
  check(st.has_value() == (::access(path.c_str(), F_OK) != 0));
  ::unlink(path.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      monitor(rest);
      break;
    case 1:
      listing(rest);
      break;
    default:
      record(rest);
      break;
  }
  return 0;
}
