#!/usr/bin/env bash
# Installs the user agent program (multi-user mode) setuid root.
#
#   scripts/install-useragent.sh DEST GROUP [PROGRAM]
#
# DEST is the path the daemon's configuration names (userAgentDir joined with
# userAgentFile, by default <base>/bin/useragent); GROUP the daemon account's
# group, the only one allowed to run it. PROGRAM is the built program, by
# default build/release/useragent or else build/debug/useragent of this
# checkout. The copy is made under a temporary name beside DEST and renamed
# over it, so DEST is never a half-written or non-setuid file. Needs root.
set -euo pipefail

if [ $# -lt 2 ] || [ $# -gt 3 ]; then
  echo "usage: $0 DEST GROUP [PROGRAM]" >&2
  exit 2
fi
dest=$1
group=$2
src=${3:-}
if [ -z "$src" ]; then
  root=$(cd "$(dirname "$0")/.." && pwd)
  for candidate in "$root/build/release/useragent" "$root/build/debug/useragent"; do
    if [ -x "$candidate" ]; then
      src=$candidate
      break
    fi
  done
fi
if [ -z "$src" ] || [ ! -f "$src" ]; then
  echo "$0: no built user agent program found (build it first or name it)" >&2
  exit 1
fi
if [ "$(id -u)" -ne 0 ]; then
  echo "$0: must run as root" >&2
  exit 1
fi
getent group "$group" >/dev/null || {
  echo "$0: no such group: $group" >&2
  exit 1
}

# A sanitizer build reads its options from the caller's environment before
# the program can clear it: fit for tests on a throw-away machine only.
if grep -qE "__asan_init|__tsan_init" "$src" 2>/dev/null; then
  echo "$0: warning: $src is a sanitizer build; install a release build for real use" >&2
fi

dir=$(dirname "$dest")
[ -d "$dir" ] || {
  echo "$0: no such directory: $dir" >&2
  exit 1
}
tmp=$(mktemp "$dir/.useragent.XXXXXX")
trap 'rm -f "$tmp"' EXIT
cp "$src" "$tmp"
# The owner first: a change of owner clears the setuid bit.
chown "root:$group" "$tmp"
chmod 4750 "$tmp"
mv -f "$tmp" "$dest"
trap - EXIT
echo "Installed $dest (root:$group, mode 4750)"
