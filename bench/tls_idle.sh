#!/usr/bin/env bash
# Idle TLS connections held by the real kiv-sslvpn program beside nginx serving
# TLS with the same certificate, in the same run (connections reopened as the
# time limits close them): threads, memory per idle connection, and the p50/p99
# of a normal request (a fresh connection, its handshake included) every 20 ms.
#   bench/tls_idle.sh [connections, default 2000] [seconds, default 30]
# kiv-api serves plain HTTP behind the local web front: bench/http_server.sh
# holds its idle connections.
# Builds without sanitizers (KIV_BUILD_DIR, default build-release) and needs root,
# nginx, openconnect, iperf3, freeradius and python3.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${KIV_BUILD_DIR:-build-release}
if [ ! -f "$build/build.ninja" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKIV_SANITIZE=OFF
fi
cmake --build "$build" --target kiv-sandbox kiv-sslvpn sslvpn_program_peers_test
KIV_IDLE_TLS=${1:-2000} KIV_IDLE_SECONDS=${2:-30} KIV_IDLE_HOLD="$PWD/bench/idle_hold.py" \
  "$build/testing/kiv-sandbox" "$build/cmd/kiv-sslvpn/sslvpn_program_peers_test" \
  --gtest_also_run_disabled_tests --gtest_filter='ProgramPeers.DISABLED_IdleTLSConnections'
