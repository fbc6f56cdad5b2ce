#!/usr/bin/env bash
# PostgreSQL 15 (Debian's postgresql-15) as the peer of the SQL benchmarks: a throw-away
# cluster in a temporary directory, listening on 127.0.0.1 only, with trust
# authentication for the superuser "postgres". Under root the cluster belongs to, and the
# server runs as, the unprivileged user "postgres" (PostgreSQL refuses to run as root).
#
#   dir=$(bench/pg_peer.sh start <port>)   # initdb + start; prints the cluster directory
#   bench/pg_peer.sh stop "$dir"           # fast shutdown; removes the directory
#
# Clients connect with: -h 127.0.0.1 -p <port> -U postgres postgres.
# PG_BIN overrides the binary directory (default /usr/lib/postgresql/15/bin).
set -euo pipefail

PG_BIN="${PG_BIN:-/usr/lib/postgresql/15/bin}"

as_owner() {
  if [ "$(id -u)" -eq 0 ]; then
    runuser -u postgres -- "$@"
  else
    "$@"
  fi
}

case "${1:-}" in
  start)
    port="${2:?usage: pg_peer.sh start <port>}"
    if [ ! -x "$PG_BIN/postgres" ]; then
      echo "pg_peer.sh: $PG_BIN/postgres not found (install postgresql-15)" >&2
      exit 1
    fi
    if [ "$(id -u)" -eq 0 ] && ! id postgres >/dev/null 2>&1; then
      echo "pg_peer.sh: running as root needs the user 'postgres' (created by postgresql-common)" >&2
      exit 1
    fi
    dir="$(mktemp -d "${TMPDIR:-/tmp}/brivak-pg-peer.XXXXXX")"
    if [ "$(id -u)" -eq 0 ]; then chown postgres: "$dir"; fi
    if ! as_owner "$PG_BIN/initdb" -D "$dir/data" -U postgres --auth=trust -E UTF8 --no-locale \
        >"$dir/initdb.log" 2>&1; then
      cat "$dir/initdb.log" >&2
      rm -rf "$dir"
      exit 1
    fi
    if ! as_owner "$PG_BIN/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 \
        -o "-p $port -c listen_addresses=127.0.0.1 -c unix_socket_directories=$dir" start >/dev/null; then
      cat "$dir/server.log" >&2 || true
      rm -rf "$dir"
      exit 1
    fi
    echo "$dir"
    ;;
  stop)
    dir="${2:?usage: pg_peer.sh stop <dir>}"
    case "$dir" in
      */brivak-pg-peer.*) ;;
      *) echo "pg_peer.sh: refusing to remove '$dir'" >&2; exit 1 ;;
    esac
    as_owner "$PG_BIN/pg_ctl" -D "$dir/data" -m fast -w -t 60 stop >/dev/null 2>&1 || true
    rm -rf "$dir"
    ;;
  *)
    echo "usage: pg_peer.sh start <port> | stop <dir>" >&2
    exit 2
    ;;
esac
