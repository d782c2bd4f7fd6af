#!/usr/bin/env python3
"""Test double of the host power agent: it never restarts or shuts anything down.

  kiv-power-agent.py REQUEST RECORD

Takes the power request file REQUEST once: checks that it holds one JSON object
with "action" "restart" or "shutdown" and an integer "requestedAt", appends the
action and a line feed to RECORD in place of carrying it out, and removes
REQUEST. Exit status 0 after taking a request, 1 when there was none, 2 when the
file was malformed (left in place).
"""

import json
import os
import sys


def main(argv):
    if len(argv) != 3:
        print("usage: kiv-power-agent.py REQUEST RECORD", file=sys.stderr)
        return 2
    request, record = argv[1], argv[2]
    try:
        with open(request, "rb") as f:
            raw = f.read()
    except FileNotFoundError:
        return 1
    try:
        doc = json.loads(raw)
    except ValueError:
        return 2
    if (not raw.endswith(b"\n") or not isinstance(doc, dict) or set(doc) != {"action", "requestedAt"}
            or doc["action"] not in ("restart", "shutdown") or type(doc["requestedAt"]) is not int):
        return 2
    with open(record, "a") as f:
        f.write(doc["action"] + "\n")
    os.unlink(request)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
