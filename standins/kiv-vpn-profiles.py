#!/usr/bin/env python3
"""Test double of the outside IKEv2 VPN profile script kiv-vpn-profiles.py.

It keeps the script's command line, action words, staged inputs, exit status
and output kinds, and nothing of strongSwan:

  kiv-vpn-profiles.py <action>

with the actions status, apply, recover, suspend, credentials, credential,
material, management-access and certificate-service. Its own state lies under
/var/lib/kiv-network/vpn-profiles/: committed.json after an apply (the staged
request as applied), pending.json while it would recover (tests plant it; an
apply or recover that succeeds removes it), credentials.json (the member
names of the accepted uploads, never their values).

KIV_VPN_PROFILES_STANDIN picks a misbehaviour per action, as a comma-separated
list of action=mode: fail (exit 1 with some output), sleep (120 s), non-json,
non-object (the array []), oversize (a JSON string of 262,145 bytes), size:<n>
(a JSON string of exactly n bytes). KIV_VPN_PROFILES_STANDIN_RECORD names a
file that receives one JSON line per run: the action and the staged input it
read (null for actions without one).
"""

import json
import os
import sys
import time

STATE_DIR = "/var/lib/kiv-network"
OWN_DIR = os.path.join(STATE_DIR, "vpn-profiles")
ACTIONS = ("status", "apply", "recover", "suspend", "credentials", "credential", "material",
           "management-access", "certificate-service")
INPUTS = {
    "apply": "vpn-profiles-request.json",
    "credential": "vpn-profiles-private-request.json",
    "material": "vpn-profiles-private-request.json",
    "certificate-service": "vpn-profiles-private-request.json",
    "management-access": "vpn-profiles-management-access.json",
}


def modes():
    out = {}
    for item in os.environ.get("KIV_VPN_PROFILES_STANDIN", "").split(","):
        if "=" in item:
            action, mode = item.split("=", 1)
            out[action.strip()] = mode.strip()
    return out


def record(action, staged):
    path = os.environ.get("KIV_VPN_PROFILES_STANDIN_RECORD")
    if path:
        with open(path, "a") as f:
            f.write(json.dumps({"action": action, "input": staged}) + "\n")


def own(name):
    return os.path.join(OWN_DIR, name)


def write_own(name, value):
    os.makedirs(OWN_DIR, mode=0o700, exist_ok=True)
    tmp = own("." + name + ".tmp")
    with open(tmp, "w") as f:
        json.dump(value, f)
    os.replace(tmp, own(name))


def read_own(name, default):
    try:
        with open(own(name)) as f:
            return json.load(f)
    except FileNotFoundError:
        return default


def remove_own(name):
    try:
        os.unlink(own(name))
    except FileNotFoundError:
        pass


def misbehave(mode):
    if mode == "fail":
        print("standin: refusing as asked", file=sys.stderr)
        print("secret-that-must-never-be-logged")
        sys.exit(1)
    if mode == "sleep":
        time.sleep(120)
        return False
    if mode == "non-json":
        sys.stdout.write("this is not JSON")
        return True
    if mode == "non-object":
        sys.stdout.write("[]")
        return True
    if mode == "oversize" or mode.startswith("size:"):
        size = 262145 if mode == "oversize" else int(mode.split(":", 1)[1])
        sys.stdout.write('"' + "a" * (size - 2) + '"')
        return True
    return False


def main():
    if len(sys.argv) != 2 or sys.argv[1] not in ACTIONS:
        print("usage: kiv-vpn-profiles.py <action>", file=sys.stderr)
        sys.exit(2)
    action = sys.argv[1]
    staged = None
    if action in INPUTS:
        with open(os.path.join(STATE_DIR, INPUTS[action])) as f:
            staged = json.load(f)
    record(action, staged)
    if misbehave(modes().get(action, "")):
        return

    answer = None
    if action == "status":
        answer = {"committed": read_own("committed.json", None),
                  "pending": os.path.exists(own("pending.json")),
                  "job": {"state": "seen by the script"}}
    elif action == "apply":
        write_own("committed.json", staged)
        remove_own("pending.json")
    elif action == "recover":
        remove_own("pending.json")
    elif action == "credentials":
        answer = {"credentials": read_own("credentials.json", [])}
    elif action in ("credential", "material"):
        names = sorted(set(read_own("credentials.json", [])) | set(staged))
        write_own("credentials.json", names)
        answer = {"accepted": sorted(staged)}
    elif action == "management-access":
        answer = {"enabled": staged["enabled"]}
    elif action == "certificate-service":
        answer = {"certificateId": staged["certificateId"], "service": staged["service"], "prepared": True}
    if answer is not None:
        sys.stdout.write(json.dumps(answer))


if __name__ == "__main__":
    main()
