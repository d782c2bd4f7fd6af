#!/usr/bin/env python3
"""Test double of the appliance updater: it installs and activates nothing.

Each call does one step, so a test drives every state:

  kiv-updater.py take REQUEST STATUS WORK GID
      Takes the update request file REQUEST (removing it), keeps it in WORK and
      writes STATUS with the state of its action ("checking", "installing" or
      "activating") and its request id. Exit status 1 when there was none.
  kiv-updater.py finish STATUS WORK GID idle|failed [OFFERED-VERSION]
      Ends the request kept in WORK: "idle" records the outcome (a check offers
      OFFERED-VERSION, or nothing without it; an installation waits for
      activation; an activation makes the version active), "failed" only says
      so. The request id stays named.

STATUS is replaced whole through a temporary file in its directory: owner root,
group GID, mode 0640, as kiv-api requires.
"""

import json
import os
import sys
import tempfile
import time

BUSY = {"check": "checking", "install": "installing", "activate": "activating"}


def read_status(path):
    try:
        with open(path) as f:
            return json.load(f)
    except FileNotFoundError:
        return {"state": "idle", "installedVersion": "", "activeVersion": "", "availableVersion": None,
                "checkedAt": None, "updateAvailable": False, "activationRequired": False, "requestId": "",
                "message": "", "backupAvailable": False}


def write_status(path, gid, status):
    fd, temp = tempfile.mkstemp(prefix=".status-", dir=os.path.dirname(path))
    try:
        os.fchown(fd, 0, gid)
        os.fchmod(fd, 0o640)
        os.write(fd, json.dumps(status).encode())
        os.fsync(fd)
        os.close(fd)
        os.rename(temp, path)
    except BaseException:
        os.unlink(temp)
        raise


def take(request, status_path, work, gid):
    try:
        with open(request) as f:
            req = json.load(f)
    except FileNotFoundError:
        return 1
    os.unlink(request)
    with open(work, "w") as f:
        json.dump(req, f)
    status = read_status(status_path)
    status.update(state=BUSY[req["action"]], requestId=req["requestId"],
                  message="Working on the %s request." % req["action"])
    write_status(status_path, gid, status)
    return 0


def finish(status_path, work, gid, outcome, offered):
    with open(work) as f:
        req = json.load(f)
    status = read_status(status_path)
    status.update(state=outcome, requestId=req["requestId"])
    if outcome == "failed":
        status["message"] = "The %s request failed." % req["action"]
    elif req["action"] == "check":
        status.update(availableVersion=offered, updateAvailable=offered is not None, checkedAt=int(time.time()),
                      message="Update check finished.")
    elif req["action"] == "install":
        status.update(installedVersion=req["version"], updateAvailable=False, activationRequired=True,
                      backupAvailable=True, message="Update installed; activation required.")
    else:
        status.update(activeVersion=req["version"], activationRequired=False, message="Update active.")
    write_status(status_path, gid, status)
    os.unlink(work)
    return 0


def main(argv):
    if len(argv) == 6 and argv[1] == "take":
        return take(argv[2], argv[3], argv[4], int(argv[5]))
    if len(argv) in (6, 7) and argv[1] == "finish" and argv[5] in ("idle", "failed"):
        return finish(argv[2], argv[3], int(argv[4]), argv[5], argv[6] if len(argv) == 7 else None)
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
