#!/usr/bin/env bash
# TCP throughput through one SSL VPN tunnel beside plain forwarding over the same
# veth path, in the same run: openconnect in a client namespace, the gateway with
# a real TUN device, iperf3 to a namespace behind it, both directions.
#   bench/tunnel_throughput.sh [seconds per iperf3 run, default 10] [congestion control]
# The congestion control (cubic, bbr, reno) is that of the iperf3 flows; without
# it they use the machine's default.
# Builds without sanitizers (KIV_BUILD_DIR, default build-release) and needs root,
# openconnect and iperf3.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${KIV_BUILD_DIR:-build-release}
if [ ! -f "$build/build.ninja" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKIV_SANITIZE=OFF
fi
cmake --build "$build" --target sslgateway_tunnel_peers_test
KIV_TUNNEL_SECONDS=${1:-10} KIV_TUNNEL_CC=${2:-} ./testing/sandbox "$build/internal/sslgateway/sslgateway_tunnel_peers_test" \
  --gtest_also_run_disabled_tests --gtest_filter='PeersTest.DISABLED_Throughput'
