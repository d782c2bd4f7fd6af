#!/bin/sh
# On the real kernel, builds what the routing engine builds for one VRF with
# table 100, a VLAN and an access VLAN bridge in it (the same commands, in the
# same order), then captures the `ip -N -j` listings the engine reads back.
# The captures are the source of the routing engine's fake-runner fixtures
# (testing/vm/testdata/).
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

# An access VLAN bridge in the VRF with a port of its own.
$ip link add name lan2 address 02:00:00:00:01:02 type dummy
$ip link set dev lan2 up
$ip link add name kivv2000 address 02:00:00:00:20:00 group 31999 type bridge
$ip link set dev kivv2000 alias kiv:standalone:v1
$ip link set dev kivv2000 master blue
$ip link set dev lan2 master kivv2000
$ip link set dev kivv2000 up

fail() { echo "FAIL: $*"; exit 1; }
has() { [ -n "$("$@")" ]; }

# The kernel adds the link-local and multicast routes of the bridge and the
# VLAN to the VRF's table once their link-local addresses are in place.
i=0
until has $ip -6 route show table 100 type local dev kivv2000 && has $ip -6 route show table 100 type local dev vlan10; do
  i=$((i + 1))
  [ $i -lt 20 ] || fail "no link-local routes of kivv2000 and vlan10 in table 100"
  sleep 1
done

out=$KIV_VM_OUT/testdata
mkdir -p "$out"
$ip -N -d -j link show > "$out/ip-link-vrf.json"
$ip -4 -N -j route show table all > "$out/ip-route-vrf.json"
$ip -6 -N -j route show table all > "$out/ip6-route-vrf.json"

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
has $ip link show master blue dev kivv2000 || fail "kivv2000 not enslaved to blue"
has $ip -6 route show table 100 fe80::/64 dev kivv2000 || fail "the bridge's link-local prefix is not in table 100"
has $ip -6 route show table 100 type multicast ff00::/8 dev kivv2000 || fail "the bridge's multicast route is not in table 100"

# The numeric forms the fixtures carry.
grep -q '"protocol":"200"' "$out/ip-route-vrf.json" || fail "-N route listing without protocol \"200\""
grep -q '"metric":4278198272' "$out/ip-route-vrf.json" || fail "route listing without metric 4278198272"
grep -q '"group":"31999"' "$out/ip-link-vrf.json" || fail "-N link listing without group \"31999\""
echo "vrf_routes: ok"
