#!/bin/sh
# In the full image, against the real systemd, D-Bus and NetworkManager: the
# service manager answers systemctl, and nmcli builds a VRF profile with a VLAN
# port in it that the kernel then carries.
set -eu
fail() { echo "FAIL: $*"; exit 1; }

systemctl is-active NetworkManager || fail "NetworkManager is not active"
systemctl is-active dbus || fail "dbus is not active"
systemctl is-active firewalld || fail "firewalld is not active"
[ "$(firewall-cmd --state)" = running ] || fail "firewall-cmd does not see firewalld running"

# A unit of our own, started, queried and stopped through systemctl.
cat > /run/systemd/system/kiv-probe.service <<'UNIT'
[Service]
Type=simple
ExecStart=/bin/sleep infinity
UNIT
systemctl daemon-reload
systemctl start kiv-probe.service
[ "$(systemctl is-active kiv-probe.service)" = active ] || fail "kiv-probe did not start"
systemctl stop kiv-probe.service
[ "$(systemctl is-active kiv-probe.service || true)" = inactive ] || fail "kiv-probe did not stop"

nmcli --wait 60 general status
nmcli connection add type vrf ifname blue con-name blue table 100 \
  ipv4.method disabled ipv6.method disabled
nmcli connection add type dummy ifname lan1 con-name lan1 \
  ipv4.method disabled ipv6.method disabled
nmcli connection add type vlan ifname vlan10 con-name vlan10 dev lan1 id 10 \
  master blue slave-type vrf ipv4.method manual ipv4.addresses 192.0.2.1/24 ipv6.method disabled
nmcli --wait 60 connection up blue
nmcli --wait 60 connection up lan1
nmcli --wait 60 connection up vlan10

nmcli -f GENERAL.STATE connection show vlan10
ip -d link show dev blue | grep -q "vrf table 100" || fail "blue is no VRF with table 100"
ip link show master blue | grep -q "vlan10@lan1" || fail "vlan10 is not a port of blue"
ip -d link show dev vlan10 | grep -q "vlan protocol 802.1Q id 10" || fail "vlan10 is no 802.1Q VLAN 10"
[ -n "$(ip route show table 100 192.0.2.0/24 dev vlan10)" ] || fail "the VLAN's prefix is not in table 100"
[ "$(nmcli -g connection.slave-type connection show vlan10)" = vrf ] || fail "vlan10's profile is no VRF port"
echo "nm_vrf: ok"
