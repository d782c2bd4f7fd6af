#pragma once
// The packet trace, POST /network/packet-trace: one IPv4 flow arriving on one
// interface, traced through the nftables rule set for 12 s by a temporary
// table of ours that marks the flow's packets. Here: the request and its
// checks, the table's script, the listing normalisation that proves a left
// table is still ours, its record, and the reading of `nft monitor trace`.
// The route and the cleanup are Server's (packetTraceRoute, traceCleanup).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/json.h"

namespace kiv::hostnetwork {

struct PacketTraceRequest {
  std::string VRF;          // "vrf": empty for an interface in no VRF
  std::string Interface;    // "interface"
  std::string Source;       // "source"
  std::string Destination;  // "destination"
  std::string Protocol;     // "protocol": "icmp", "tcp" or "udp"
  std::uint16_t Port = 0;   // "port", left out when 0

  // The addresses, the names, then protocol and port; the first failure's
  // sentence is the answer.
  platform::Status validate() const;
};

platform::Status decodeValue(const platform::json::Value& v, PacketTraceRequest& out,
                             const platform::json::DecodeOptions& o);
platform::json::Value toValue(const PacketTraceRequest& r);

// The bounds of a trace: capture time, event rows kept, their encoded bytes,
// trace ids followed, one line of monitor output, a listing or record read.
inline constexpr int kTraceSeconds = 12;
inline constexpr std::size_t kTraceRows = 512;
inline constexpr std::size_t kTraceRowBytes = 131072;
inline constexpr std::size_t kTraceIDs = 128;
inline constexpr std::size_t kTraceLineBytes = 65536;
inline constexpr std::size_t kTraceListingBytes = 131072;

// The nftables script of the trace table `table` for a valid request.
std::string packetTraceScript(std::string_view table, const PacketTraceRequest& r);

// A listing of the trace table (`nft -j list table inet <table>`) without what
// changes by itself (handles, the source element and its remaining timeout):
// the list of its objects, or nothing when it is not exactly one table, chain,
// set and rule, or the set holds anything but `source`.
std::optional<platform::json::Value> traceObjects(std::string_view listing, std::string_view source);

// <StateDir>/packet-trace.json: which table may be left in the kernel and
// what it held right after installation (null while it is being installed).
struct packetTraceRecord {
  std::string table;
  std::string source;
  platform::json::Value objects;
};
platform::Status decodeValue(const platform::json::Value& v, packetTraceRecord& out,
                             const platform::json::DecodeOptions& o);
platform::json::Value toValue(const packetTraceRecord& r);

// Reads up to n bytes into buf; 0 at the end of the output.
using TraceReader = std::function<platform::Result<std::size_t>(char* buf, std::size_t n)>;

// The events of the packets `table` marked, as answer rows (members sorted),
// in the order read; `incomplete` when rows were dropped by the bounds or the
// output was not read to its end.
struct TraceCollection {
  std::vector<platform::json::Value> rows;
  bool incomplete = false;
};
TraceCollection collectTrace(const TraceReader& read, std::string_view table);

// One line of nft's text trace as an event (all values strings), or nothing
// when the line is no trace line.
std::optional<platform::json::Value> parseTextTrace(std::string_view line);

}  // namespace kiv::hostnetwork
