#include "kivtest/nft_comments.h"

#include <fmt/format.h>
#include <sys/mount.h>

#include <cerrno>
#include <fstream>

#include "kivtest/network_manager.h"

namespace kiv::kivtest {

namespace {

using platform::Error;
using platform::fail;
using platform::Status;

constexpr char kNft[] = "/usr/sbin/nft";

// {real} is the real program, {memory} the comments loaded from JSON.
constexpr char kWrapper[] = R"py(#!/usr/bin/python3
# nft 1.0.6 drops table comments from JSON input and listings; this test
# wrapper passes every call on and gives `-j list table` the comment back.
import json, os, re, subprocess, sys

REAL = "{real}"
MEMORY = "{memory}"
args = sys.argv[1:]


def remembered():
    try:
        with open(MEMORY) as f:
            return json.load(f)
    except (OSError, ValueError):
        return {{}}


def remember(comments):
    with open(MEMORY + ".new", "w") as f:
        json.dump(comments, f)
    os.replace(MEMORY + ".new", MEMORY)


r = subprocess.run([REAL] + args, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
out = r.stdout
if r.returncode == 0:
    if "-j" in args and "-f" in args and "--check" not in args and "-c" not in args:
        try:
            with open(args[args.index("-f") + 1]) as f:
                doc = json.load(f)
        except (OSError, ValueError, IndexError):
            doc = {{}}
        comments = remembered()
        for o in doc.get("nftables", []) if isinstance(doc, dict) else []:
            for t in (o.get("table"), (o.get("add") or {{}}).get("table")) if isinstance(o, dict) else ():
                if isinstance(t, dict) and "comment" in t:
                    comments[t.get("family", "") + " " + t.get("name", "")] = t["comment"]
        remember(comments)
    elif len(args) == 4 and args[:2] == ["delete", "table"]:
        comments = remembered()
        comments.pop(args[2] + " " + args[3], None)
        remember(comments)
    elif len(args) == 5 and args[:3] == ["-j", "list", "table"]:
        comment = remembered().get(args[3] + " " + args[4])
        if comment is None:
            text = subprocess.run([REAL, "list", "table", args[3], args[4]], stdout=subprocess.PIPE).stdout.decode()
            m = re.match(r'table \S+ \S+ \{{\n\s*comment "([^"]*)"\n', text)
            comment = m.group(1) if m else None
        listing = json.loads(out)
        for o in listing.get("nftables", []):
            if comment is not None and "table" in o and "comment" not in o["table"]:
                o["table"]["comment"] = comment
        out = (json.dumps(listing) + "\n").encode()
sys.stdout.buffer.write(out)
sys.stderr.buffer.write(r.stderr)
sys.exit(r.returncode)
)py";

// The full image's guest, booted by vmrun with kiv.root= on its kernel command
// line: the whole machine is the test's, thrown away at power-off.
bool inTestImage() {
  std::ifstream in("/proc/cmdline");
  std::string line;
  std::getline(in, line);
  return (" " + line + " ").find(" kiv.root=") != std::string::npos;
}

// The program bound over nft: only the calls whose comments matter start
// python, which costs seconds a call in the emulated VM guest.
constexpr char kFront[] = R"sh(#!/bin/sh
case " $* " in
  *" -j "*|" delete table "*) exec /usr/bin/python3 {script} "$@" ;;
esac
exec {real} "$@"
)sh";

Status bindOver(const std::string& from, const std::string& to) {
  if (::mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr) != 0)
    return fail(Error::fromErrno("bind " + from + " over " + to, errno));
  return {};
}

}  // namespace

Status NftTableComments::start() {
  if (!inTestImage()) KIV_TRY(requireSandbox());
  if (wrapped_) return {};
  dir_ = std::make_unique<TempTree>();
  const std::string real = dir_->write("nft.real", "", 0755);
  KIV_TRY(bindOver(kNft, real));
  real_ = true;
  // Where mounts are shared (the VM guest's root namespace), a bind of nft
  // is a peer of the root mount, and the wrapper bound over nft next would
  // reach it as well: the wrapper would then call itself.
  if (::mount(nullptr, real.c_str(), nullptr, MS_PRIVATE, nullptr) != 0)
    return fail(Error::fromErrno("make " + real + " private", errno));
  const std::string script = dir_->write(
      "nft.py", fmt::format(kWrapper, fmt::arg("real", real), fmt::arg("memory", dir_->path("comments.json"))), 0644);
  const std::string front = dir_->write("nft", fmt::format(kFront, fmt::arg("script", script), fmt::arg("real", real)),
                                        0755);
  KIV_TRY(bindOver(front, kNft));
  wrapped_ = true;
  return {};
}

void NftTableComments::stop() {
  if (wrapped_) ::umount2(kNft, MNT_DETACH);
  if (real_ && dir_) ::umount2(dir_->path("nft.real").c_str(), MNT_DETACH);
  wrapped_ = real_ = false;
}

}  // namespace kiv::kivtest
