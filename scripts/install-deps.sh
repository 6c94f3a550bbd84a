#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the benchmarks need.
# Idempotent: only missing packages are installed, and apt's lists are
# refreshed once, only when something is missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config ccache clang libclang-rt-14-dev clang-format lld
  libsqlite3-dev sqlite3 libmariadb-dev libssl-dev libmd-dev libzip-dev libpcre2-dev
  nlohmann-json3-dev libcurl4-openssl-dev libcrypt-dev libfmt-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  pcre2-utils mariadb-server lftp default-jdk-headless zip unzip curl openssl python3 procps passwd
)

# vsftpd for the FTP benchmark's comparison: only its files, unpacked into
# the build tree (build/deps/vsftpd, or $KV_DEPS_DIR/vsftpd), so that no
# system service is installed or started. Skipped quietly when apt cannot
# fetch it.
unpack_vsftpd() {
  local deps="${KV_DEPS_DIR:-$(cd "$(dirname "$0")/.." && pwd)/build/deps}"
  [ -x "$deps/vsftpd/usr/sbin/vsftpd" ] && return 0
  command -v apt-get >/dev/null && command -v dpkg-deb >/dev/null || return 0
  local tmp
  tmp="$(mktemp -d)"
  if (cd "$tmp" && apt-get download vsftpd >/dev/null 2>&1); then
    mkdir -p "$deps/vsftpd"
    dpkg-deb -x "$tmp"/vsftpd_*.deb "$deps/vsftpd"
  else
    echo "install-deps: vsftpd not unpacked (apt-get download failed); ftp_bench skips it"
  fi
  rm -rf "$tmp"
}

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  unpack_vsftpd
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
sudo=()
if [ "$(id -u)" -ne 0 ]; then
  sudo=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update
"${sudo[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
unpack_vsftpd
