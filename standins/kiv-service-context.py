#!/usr/bin/env python3
"""Test double of the outside service binding launcher kiv-service-context.py.

kiv-network and the shipped units rely only on its exit status; this double
keeps those command lines and the state they leave, and nothing else:

  kiv-service-context.py check                the kernel can bind sockets to a VRF
  kiv-service-context.py check-private-mount  /run/kivbpf is the private BPF mount
  kiv-service-context.py provision-pins       /run/kivbpf/pins exists, root 0700
  kiv-service-context.py prepare-sshd         sshd's runtime directory is ready
  kiv-service-context.py verify-sshd          sshd accepts its configuration
  kiv-service-context.py sshd                 the older form: runs sshd itself

It places no service into a VRF: sshd keeps running in the main table and binds
its listen address as a non-local address (net.ipv4.ip_nonlocal_bind=1).
"""

import os
import stat
import sys

MOUNT_POINT = "/run/kivbpf"
PIN_DIR = MOUNT_POINT + "/pins"
MOUNT_SOURCE = "kiv-service-binding"
SSHD = "/usr/sbin/sshd"


def unescape(field):
    # mountinfo writes space, tab, newline and backslash as octal escapes.
    out, i = [], 0
    while i < len(field):
        if field[i] == "\\" and field[i + 1:i + 4].isdigit():
            out.append(chr(int(field[i + 1:i + 4], 8)))
            i += 4
        else:
            out.append(field[i])
            i += 1
    return "".join(out)


def private_mount():
    """True when the last mount on MOUNT_POINT is a bpf filesystem of our source."""
    found = None
    with open("/proc/self/mountinfo", encoding="utf-8", errors="replace") as f:
        for line in f:
            fields = line.split()
            if len(fields) < 10 or unescape(fields[4]) != MOUNT_POINT:
                continue
            try:
                sep = fields.index("-", 6)
            except ValueError:
                continue
            if len(fields) < sep + 3:
                continue
            found = (fields[sep + 1], unescape(fields[sep + 2]))
    if found != ("bpf", MOUNT_SOURCE):
        return False
    st = os.lstat(MOUNT_POINT)
    return stat.S_ISDIR(st.st_mode) and st.st_uid == 0 and st.st_mode & 0o777 == 0o700


def check():
    return os.path.exists("/proc/sys/net/ipv4/tcp_l3mdev_accept")


def provision_pins():
    if not private_mount():
        return False
    try:
        os.mkdir(PIN_DIR, 0o700)
    except FileExistsError:
        pass
    st = os.lstat(PIN_DIR)
    if not stat.S_ISDIR(st.st_mode):
        return False
    os.chown(PIN_DIR, 0, 0)
    os.chmod(PIN_DIR, 0o700)
    return True


def prepare_sshd():
    os.makedirs("/run/sshd", mode=0o755, exist_ok=True)
    return True


def verify_sshd():
    pid = os.fork()
    if pid == 0:
        os.execv(SSHD, [SSHD, "-t"])
    _, status = os.waitpid(pid, 0)
    return os.waitstatus_to_exitcode(status) == 0


def main(argv):
    if len(argv) != 2:
        print("usage: kiv-service-context.py check|check-private-mount|provision-pins|"
              "prepare-sshd|verify-sshd|sshd", file=sys.stderr)
        return 2
    command = argv[1]
    if command == "sshd":
        os.execv(SSHD, [SSHD, "-D"])
    actions = {
        "check": check,
        "check-private-mount": private_mount,
        "provision-pins": provision_pins,
        "prepare-sshd": prepare_sshd,
        "verify-sshd": verify_sshd,
    }
    action = actions.get(command)
    if action is None:
        print(f"kiv-service-context.py: unknown command {command!r}", file=sys.stderr)
        return 2
    try:
        ok = action()
    except OSError as e:
        print(f"kiv-service-context.py {command}: {e}", file=sys.stderr)
        return 1
    if not ok:
        print(f"kiv-service-context.py {command}: refused", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
