#!/usr/bin/env bash
# TCP throughput through SSL VPN tunnels of the real kiv-sslvpn program beside
# plain forwarding over the same veth path, in the same run: openconnect in a
# client namespace, the program on real TUN devices, iperf3 to a namespace behind
# it. For each congestion control: one tunnel, then four tunnels of the
# local-account profile at once, both directions; then one tunnel of the RADIUS
# profile (FreeRADIUS). Each line holds the plain and tunnel rates and their
# ratio, the tunnel senders' retransmits (and their share of the segments), the
# CPU of the gateway's busiest thread and of the whole gateway, and that of the
# busiest openconnect, in per cent of one core, and the gateway's context
# switches per packet carried.
#   bench/tunnel_throughput.sh [seconds per iperf3 run, default 10] [congestion controls, default "cubic bbr"]
# KIV_TUNNEL_BINARY measures another build of kiv-sslvpn with the same harness.
# Builds without sanitizers (KIV_BUILD_DIR, default build-release) and needs root,
# openconnect, iperf3 and freeradius.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${KIV_BUILD_DIR:-build-release}
if [ ! -f "$build/build.ninja" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKIV_SANITIZE=OFF
fi
cmake --build "$build" --target kiv-sandbox kiv-sslvpn sslvpn_program_peers_test
KIV_TUNNEL_SECONDS=${1:-10} KIV_TUNNEL_CC=${2:-cubic bbr} "$build/testing/kiv-sandbox" "$build/cmd/kiv-sslvpn/sslvpn_program_peers_test" \
  --gtest_also_run_disabled_tests --gtest_filter='ProgramPeers.DISABLED_Throughput'
