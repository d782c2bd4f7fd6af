#!/usr/bin/env bash
# The VM cache's own checks, run on the host against a private cache seeded
# from the shared one: a cache folder that others may write to is refused; an
# artefact cut short, or written without its stamp (a build killed between the
# two), is built again instead of booted; only the two most recently used keys
# stay, and a key in use is never removed.
#   prepare_cache.sh SHARED-CACHE WORK-DIR
set -euo pipefail
prepare=$(cd "$(dirname "$0")/.." && pwd)/prepare
shared=$1
work=$2
fail() { echo "FAIL: $*" >&2; exit 1; }
rm -rf "$work"
mkdir -p "$work"
chmod 0755 "$work"

# Refused: writable by the group or by anyone, or another user's.
refusal="it must belong to root and be writable by no one else"
for mode in 0777 0775 0757; do
  mkdir "$work/bad" && chmod "$mode" "$work/bad"
  if out=$("$prepare" --cache "$work/bad" kernel 2>&1); then fail "a cache of mode $mode was used"; fi
  grep -qF "refusing the VM cache $work/bad: $refusal" <<<"$out" || fail "mode $mode: $out"
  rmdir "$work/bad"
done
mkdir "$work/bad" && chmod 0755 "$work/bad" && chown 65534 "$work/bad"
if out=$("$prepare" --cache "$work/bad" kernel 2>&1); then fail "another user's cache was used"; fi
grep -qF "$refusal" <<<"$out" || fail "owner: $out"
rm -rf "$work/bad"

# A private copy of the shared guest entry.
src=$("$prepare" --cache "$shared" guest 2>/dev/null | tail -n1)
cache=$work/cache
mkdir -m 0755 "$cache"
dir=$cache/$(basename "$src")
mkdir -m 0755 "$dir"
(cd "$src" && cp -a abi kernel.ok vmlinux modroot initramfs.cpio initramfs.stamp "$dir/")
cp -p "$shared/kernel.resolved" "$cache/"
size=$(stat -c %s "$dir/initramfs.cpio")

run() { out=$("$prepare" --cache "$cache" guest 2>&1) || fail "prepare failed: $out"; }
run
[ "$(tail -n1 <<<"$out")" = "$dir" ] || fail "another entry than the seeded one: $out"
if grep -q building <<<"$out"; then fail "a finished entry was built again: $out"; fi

# Cut short: the stamp names another size.
truncate -s 4096 "$dir/initramfs.cpio"
run
grep -q "building the minimal guest's initramfs" <<<"$out" || fail "a truncated archive was kept: $out"
[ "$(stat -c %s "$dir/initramfs.cpio")" = "$size" ] || fail "the rebuilt archive differs in size"

# Killed between the archive and its stamp.
rm "$dir/initramfs.stamp"
run
grep -q "building the minimal guest's initramfs" <<<"$out" || fail "an unstamped archive was kept: $out"

# Pruning: of three older keys, the newest stays beside the current one, the
# oldest goes, and one in use stays whatever its age.
for k in old1 old2 old3; do mkdir -m 0755 "$cache/$k"; done
touch -d '1 day ago' "$cache/old1/used"
touch -d '2 days ago' "$cache/old2/used"
touch -d '3 days ago' "$cache/old3/used"
exec {hold}>>"$cache/old3/use.lock"
flock -s "$hold"
run
[ -d "$cache/old1" ] || fail "the second most recent key was removed"
[ ! -e "$cache/old2" ] || fail "an older key was kept"
[ -d "$cache/old3" ] || fail "a key in use was removed"
exec {hold}>&-
run
[ ! -e "$cache/old3" ] || fail "an old key no longer in use was kept"
[ -d "$dir" ] || fail "the current key was removed"

# A kernel cut short is fetched again; a fetch that fails leaves the entry
# without its stamp, so nothing boots from it (apt-get here fails at once).
mkdir -m 0755 "$work/bin"
printf '#!/bin/sh\nexit 100\n' > "$work/bin/apt-get"
chmod 0755 "$work/bin/apt-get"
truncate -s 4096 "$dir/vmlinux"
if out=$(PATH=$work/bin:$PATH "$prepare" --cache "$cache" guest 2>&1); then fail "a truncated kernel was used: $out"; fi
grep -q "fetching linux-image" <<<"$out" || fail "a truncated kernel was not fetched again: $out"
[ ! -e "$dir/kernel.ok" ] || fail "a failed kernel build kept its stamp"
rm -rf "$work"
echo "prepare_cache: all checks passed"
