#!/usr/bin/env python3
"""Test double of the outside renderer kivctl.py.

It keeps the renderer's command lines, exit status, input and output rules and
nothing else:

  kivctl.py validate --config <file> --output <dir>
  kivctl.py render   --config <file> --output <dir>
  kivctl.py cli-edit            (request on standard input, answer on standard output)

"render" writes kiv.conf (the draft's name) and draft.json (the draft bytes).
"cli-edit" knows two commands: "set name <name>" and "?".

KIVCTL_STANDIN picks a misbehaviour for tests: fail, sleep, no-out, empty-dir,
empty-file, files:<count>:<bytes>, subdir, symlink, bad-utf8, and for cli-edit
cli-error, cli-long-prompt, cli-no-pending, cli-extra, cli-bad-config,
cli-trailing, cli-flood, cli-exit2, cli-state-null. KIVCTL_STANDIN_RECORD names
a file that receives the arguments (render actions) or the standard input
(cli-edit) as received.
"""

import json
import os
import sys
import time

MODE = os.environ.get("KIVCTL_STANDIN", "")


def record(data):
    path = os.environ.get("KIVCTL_STANDIN_RECORD")
    if path:
        with open(path, "wb") as f:
            f.write(data)


def fail(code=1):
    print("standin: refusing as asked", file=sys.stderr)
    print("some output that must never be shown")
    sys.exit(code)


def render_action(action, args):
    if len(args) != 4 or args[0] != "--config" or args[2] != "--output":
        fail(2)
    config, out = args[1], args[3]
    record(json.dumps([action] + args).encode())
    with open(config, "rb") as f:
        draft = f.read()
    if MODE == "fail":
        fail()
    if MODE == "sleep":
        time.sleep(60)
    if action == "validate":
        json.loads(draft)
        return
    if MODE == "no-out":
        return
    os.mkdir(out)
    if MODE == "empty-dir":
        return
    if MODE == "empty-file":
        open(os.path.join(out, "empty.txt"), "wb").close()
        return
    if MODE.startswith("files:"):
        _, count, size = MODE.split(":")
        for i in range(int(count)):
            with open(os.path.join(out, "f%02d.txt" % i), "wb") as f:
                f.write(b"a" * int(size))
        return
    with open(os.path.join(out, "kiv.conf"), "w") as f:
        f.write("name %s\n" % json.loads(draft).get("name", ""))
    with open(os.path.join(out, "draft.json"), "wb") as f:
        f.write(draft)
    if MODE == "subdir":
        os.mkdir(os.path.join(out, "sub"))
    elif MODE == "symlink":
        os.symlink("kiv.conf", os.path.join(out, "link"))
    elif MODE == "bad-utf8":
        with open(os.path.join(out, "bad.txt"), "wb") as f:
            f.write(b"\xff\xfe")


def cli_edit():
    raw = sys.stdin.buffer.read()
    record(raw)
    req = json.loads(raw)
    if MODE == "sleep":
        time.sleep(60)
    if MODE == "cli-exit2":
        fail(2)
    if MODE == "cli-flood":
        sys.stdout.write("x" * 524289)
        return
    config = req["config"]
    state = req.get("state", {"level": "top"})
    command = req["command"]
    answer = {"config": config, "state": state, "prompt": "kiv# ", "output": "",
              "dirty": False, "pendingNics": []}
    if command.startswith("set name "):
        config["name"] = command[len("set name "):]
        answer["dirty"] = True
    elif command == "?":
        answer["output"] = "set name <name>\n?\n"
    else:
        answer = {"config": config, "state": state, "prompt": "kiv# ", "output": "",
                  "dirty": False, "pendingNics": [], "error": "no such command: " + command}
    if MODE == "cli-error":
        answer["error"] = "the stand-in's own wording"
    elif MODE == "cli-long-prompt":
        answer["prompt"] = "p" * 65
    elif MODE == "cli-no-pending":
        del answer["pendingNics"]
    elif MODE == "cli-extra":
        answer["extra"] = 1
    elif MODE == "cli-bad-config":
        config["wan"] = {"address": "-----BEGIN"}
    elif MODE == "cli-state-null":
        answer["state"] = None
    sys.stdout.write(json.dumps(answer))
    if MODE == "cli-trailing":
        sys.stdout.write(" {}")


def main():
    if len(sys.argv) < 2:
        fail(2)
    action = sys.argv[1]
    if action in ("validate", "render"):
        render_action(action, sys.argv[2:])
    elif action == "cli-edit" and len(sys.argv) == 2:
        cli_edit()
    else:
        fail(2)


if __name__ == "__main__":
    main()
