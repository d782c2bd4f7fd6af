#!/usr/bin/env bash
# TCP throughput through SSL VPN tunnels of the real kiv-sslvpn program, one
# profile with local accounts and one with RADIUS (FreeRADIUS), beside plain
# forwarding over the same veth path, in the same run: openconnect in a client
# namespace, the program on real TUN devices, iperf3 to a namespace behind it,
# both directions.
#   bench/tunnel_throughput.sh [seconds per iperf3 run, default 10] [congestion control]
# The congestion control (cubic, bbr, reno) is that of the iperf3 flows; without
# it they use the machine's default.
# Builds without sanitizers (KIV_BUILD_DIR, default build-release) and needs root,
# openconnect, iperf3 and freeradius.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${KIV_BUILD_DIR:-build-release}
if [ ! -f "$build/build.ninja" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKIV_SANITIZE=OFF
fi
cmake --build "$build" --target kiv-sslvpn sslgateway_program_peers_test
KIV_TUNNEL_SECONDS=${1:-10} KIV_TUNNEL_CC=${2:-} ./testing/sandbox "$build/internal/sslgateway/sslgateway_program_peers_test" \
  --gtest_also_run_disabled_tests --gtest_filter='ProgramPeers.DISABLED_Throughput'
