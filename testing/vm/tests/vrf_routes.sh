#!/bin/sh
# On the real kernel, builds what the routing engine builds for one VRF with
# table 100 (the same commands, in the same order), then captures the
# `ip -N -j` listings the engine reads back. The captures are the source of the
# routing engine's fake-runner fixtures (testing/vm/testdata/).
set -eu
ip=/usr/sbin/ip

# A stand-in data port; fixed addresses keep the captures reproducible.
$ip link add name lan1 address 02:00:00:00:01:01 type dummy
$ip link set dev lan1 up

# The VRF, its markers and its owned blackhole defaults.
$ip link add name blue group 31999 type vrf table 100
$ip link set dev blue address 02:00:00:00:00:64
$ip link set dev blue alias kiv:standalone:v1
$ip link set dev blue up
$ip route replace blackhole default metric 4278198272 protocol 200 table 100
$ip -6 route replace blackhole default metric 4278198272 protocol 200 table 100

# A VLAN on the port, enslaved to the VRF, with one address of each family.
$ip link add link lan1 name vlan10 group 31999 type vlan id 10
$ip link set dev vlan10 alias kiv:standalone:v1
$ip link set dev vlan10 master blue
$ip address add 192.0.2.1/24 dev vlan10
$ip address add 2001:db8:10::1/64 dev vlan10 nodad
$ip link set dev vlan10 up

out=$KIV_VM_OUT/testdata
mkdir -p "$out"
$ip -N -d -j link show > "$out/ip-link-vrf.json"
$ip -N -j route show table all > "$out/ip-route-vrf.json"
$ip -6 -N -j route show table all > "$out/ip6-route-vrf.json"

fail() { echo "FAIL: $*"; exit 1; }
has() { [ -n "$("$@")" ]; }

# The kernel holds what the engine's ownership markers need.
$ip -d link show dev blue | grep -q "vrf table 100" || fail "VRF blue without table 100"
has $ip link show group 31999 dev blue || fail "VRF blue not in group 31999"
has $ip link show master blue dev vlan10 || fail "vlan10 not enslaved to blue"
$ip -d link show dev vlan10 | grep -q 'vlan protocol 802.1Q id 10' || fail "vlan10 is no 802.1Q VLAN with id 10"
$ip link show dev vlan10 | grep -q 'alias kiv:standalone:v1' || fail "vlan10 lost its alias"
has $ip route show table 100 type blackhole default proto 200 metric 4278198272 || fail "no owned IPv4 blackhole default"
has $ip -6 route show table 100 type blackhole default proto 200 metric 4278198272 || fail "no owned IPv6 blackhole default"
has $ip route show table 100 192.0.2.0/24 dev vlan10 || fail "the VLAN's prefix route is not in table 100"
has $ip route show table main 192.0.2.0/24 && fail "the VLAN's prefix route leaked into the main table"

# The numeric forms the fixtures carry.
grep -q '"protocol":"200"' "$out/ip-route-vrf.json" || fail "-N route listing without protocol \"200\""
grep -q '"metric":4278198272' "$out/ip-route-vrf.json" || fail "route listing without metric 4278198272"
grep -q '"group":"31999"' "$out/ip-link-vrf.json" || fail "-N link listing without group \"31999\""
echo "vrf_routes: ok"
