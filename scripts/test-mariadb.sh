#!/usr/bin/env bash
# A throw-away MariaDB server for tests and local runs.
#
#   scripts/test-mariadb.sh start <dir>   fresh data directory in <dir>/data,
#                                         server on a Unix socket (no TCP) whose
#                                         path is written to <dir>/socket,
#                                         database "kestrovane_test" loaded with
#                                         the panel's schema
#   scripts/test-mariadb.sh stop <dir>    ends the server whose pid is in
#                                         <dir>/mysqld.pid and removes <dir>
#                                         and the socket's directory
#   scripts/test-mariadb.sh down <dir>    ends the server and keeps its data
#                                         (a database outage for a test)
#   scripts/test-mariadb.sh up <dir>      starts it again on the same data
#                                         directory and socket
#
# The socket lies in a directory of its own under /tmp (mode 0711), not in
# <dir>: a daemon under test drops to an unprivileged account and must reach
# the socket even when <dir> lies below a directory only root may enter
# (a checkout in /root).
#
# Account: root with an empty password, reachable only through the socket.
# When no mysqld is installed, start says so and exits 0 without a socket;
# the test helpers then skip their MariaDB tests.
set -euo pipefail

usage() {
  echo "usage: $0 start|stop <dir>" >&2
  exit 2
}
[ $# -eq 2 ] || usage
action=$1
dir=$2
here=$(cd "$(dirname "$0")" && pwd)
schema="$here/../tests/fixtures/schema/mariadb.sql"
database=kestrovane_test

find_prog() {
  local name p
  for name in "$@"; do
    for p in "$(command -v "$name" 2>/dev/null || true)" "/usr/sbin/$name" "/usr/local/sbin/$name"; do
      if [ -n "$p" ] && [ -x "$p" ]; then
        echo "$p"
        return 0
      fi
    done
  done
  return 1
}

# Prints the pid from <dir>/mysqld.pid when that process is still our
# server (its command line names our data directory).
running_pid() {
  local pidfile="$dir/mysqld.pid" pid
  [ -f "$pidfile" ] || return 1
  pid=$(tr -dc '0-9' <"$pidfile")
  [ -n "$pid" ] || return 1
  [ -r "/proc/$pid/cmdline" ] || return 1
  tr '\0' ' ' <"/proc/$pid/cmdline" | grep -qF -- "--datadir=$dir/data" || return 1
  echo "$pid"
}

# Prints the socket directory recorded in <dir>/socket, when it is one this
# script made (/tmp/kvmdb.*, a real directory, not a link).
socket_dir() {
  local sock sdir
  [ -f "$dir/socket" ] || return 1
  sock=$(head -n 1 "$dir/socket")
  sdir=$(dirname -- "$sock")
  case "$sdir" in
    /tmp/kvmdb.*) ;;
    *) return 1 ;;
  esac
  [ -d "$sdir" ] && [ ! -L "$sdir" ] || return 1
  echo "$sdir"
}

remove_socket_dir() {
  local sdir
  if sdir=$(socket_dir); then
    rm -rf -- "$sdir"
  fi
  rm -f "$dir/socket"
}

stop_server() {
  local pid i
  pid=$(running_pid) || return 0
  kill -TERM "$pid" 2>/dev/null || return 0
  for i in $(seq 1 300); do
    kill -0 "$pid" 2>/dev/null || return 0
    sleep 0.1
  done
  echo "test-mariadb: server $pid did not stop in 30 s, killing it" >&2
  kill -KILL "$pid" 2>/dev/null || true
}

# launch <mysqld> <client> <socket>: runs the server on <dir>/data and waits
# until it answers. A commit reaches the log file but is not flushed to disk
# at once (once a second): on a disk busy with builds, a flush per commit
# made a daemon's first write wait for tens of seconds. A killed server
# still keeps every commit (only a crash of the machine loses the last
# second), which the outage tests' down/up needs.
launch() {
  local mysqld=$1 client=$2 sock=$3
  local user_opt=()
  if [ "$(id -u)" -eq 0 ]; then
    user_opt=(--user=root)
  fi
  # setsid: the server must outlive this script and CTest's process group.
  setsid "$mysqld" --no-defaults "${user_opt[@]}" \
    --datadir="$dir/data" --tmpdir="$dir/tmp" \
    --socket="$sock" --pid-file="$dir/mysqld.pid" --log-error="$dir/error.log" \
    --skip-networking --skip-name-resolve \
    --character-set-server=utf8mb4 --collation-server=utf8mb4_bin \
    --innodb-buffer-pool-size=32M --innodb-log-file-size=16M \
    --innodb-flush-log-at-trx-commit=2 \
    --performance-schema=OFF --max-connections=500 \
    </dev/null >"$dir/mysqld.out" 2>&1 &
  local launched=$!

  local i
  for i in $(seq 1 600); do
    if "$client" --no-defaults --socket="$sock" -uroot -e 'select 1' >/dev/null 2>&1; then
      break
    fi
    if ! kill -0 "$launched" 2>/dev/null; then
      echo "test-mariadb: mysqld exited during start-up:" >&2
      cat "$dir/error.log" "$dir/mysqld.out" >&2 2>/dev/null || true
      exit 1
    fi
    sleep 0.1
  done
  if ! "$client" --no-defaults --socket="$sock" -uroot -e 'select 1' >/dev/null 2>&1; then
    echo "test-mariadb: mysqld did not answer within 60 s:" >&2
    cat "$dir/error.log" >&2 2>/dev/null || true
    exit 1
  fi
}

# Starts the server of <dir> again on its data and recorded socket.
up_server() {
  local mysqld client sdir
  mysqld=$(find_prog mariadbd mysqld) || {
    echo "test-mariadb: mysqld is not installed" >&2
    exit 1
  }
  client=$(find_prog mariadb mysql) || {
    echo "test-mariadb: the mariadb client is missing" >&2
    exit 1
  }
  sdir=$(socket_dir) || {
    echo "test-mariadb: no server was started in $dir" >&2
    exit 1
  }
  if running_pid >/dev/null; then
    return 0
  fi
  launch "$mysqld" "$client" "$sdir/mysqld.sock"
}

start_server() {
  local mysqld install_db client
  if ! mysqld=$(find_prog mariadbd mysqld); then
    echo "test-mariadb: mysqld is not installed; MariaDB tests will be skipped" \
      "(install the mariadb-server package to run them)"
    exit 0
  fi
  install_db=$(find_prog mariadb-install-db mysql_install_db) || {
    echo "test-mariadb: mysqld found but mariadb-install-db is missing" >&2
    exit 1
  }
  client=$(find_prog mariadb mysql) || {
    echo "test-mariadb: mysqld found but the mariadb client is missing" >&2
    exit 1
  }

  mkdir -p "$dir"
  dir=$(cd "$dir" && pwd)

  # A server left over from an interrupted run in this directory goes first.
  stop_server
  remove_socket_dir
  rm -rf "$dir/data" "$dir/tmp" "$dir/mysqld.pid"
  mkdir -p "$dir/data" "$dir/tmp"

  # Everyone may pass through the socket's directory (to connect), nobody
  # but its owner may list or change it.
  local sockdir
  sockdir=$(mktemp -d /tmp/kvmdb.XXXXXX)
  # A start that fails leaves no server and no socket directory behind.
  trap 'stop_server; remove_socket_dir' EXIT
  chmod 0711 "$sockdir"
  local sock="$sockdir/mysqld.sock"
  echo "$sock" >"$dir/socket"

  local user_opt=()
  if [ "$(id -u)" -eq 0 ]; then
    user_opt=(--user=root)
  fi

  # The bootstrap keeps its temporary tables in this server's own directory.
  # On a busy machine it has been seen to lose one ("Unknown table
  # 'mysql.tmp_user_sys'"); a second try on a fresh data directory is
  # allowed before the start fails.
  local try
  for try in 1 2; do
    if "$install_db" --no-defaults "${user_opt[@]}" --datadir="$dir/data" \
      --tmpdir="$dir/tmp" --auth-root-authentication-method=normal --skip-test-db \
      --skip-name-resolve >"$dir/install.log" 2>&1; then
      break
    fi
    if [ "$try" -eq 2 ]; then
      echo "test-mariadb: mariadb-install-db failed:" >&2
      cat "$dir/install.log" >&2
      exit 1
    fi
    rm -rf "$dir/data" "$dir/tmp"
    mkdir -p "$dir/data" "$dir/tmp"
  done

  launch "$mysqld" "$client" "$sock"

  "$client" --no-defaults --socket="$sock" -uroot \
    -e "create database \`$database\` character set utf8mb4 collate utf8mb4_bin"
  "$client" --no-defaults --socket="$sock" -uroot "$database" <"$schema"
  trap - EXIT
  echo "test-mariadb: server $(running_pid) on $sock, database $database"
}

case "$action" in
  start) start_server ;;
  down)
    dir=$(cd "$dir" && pwd)
    stop_server
    ;;
  up)
    dir=$(cd "$dir" && pwd)
    up_server
    ;;
  stop)
    [ -d "$dir" ] || exit 0
    dir=$(cd "$dir" && pwd)
    stop_server
    remove_socket_dir
    rm -rf "$dir"
    ;;
  *) usage ;;
esac
