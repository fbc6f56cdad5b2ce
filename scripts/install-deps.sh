#!/usr/bin/env bash
# Installs every Debian 12 package the project builds, tests and benchmarks with.
# Idempotent: when all packages are present it does nothing (no apt-get update).
set -euo pipefail

PACKAGES=(
  build-essential cmake make pkg-config ccache git curl ca-certificates
  libgrpc++-dev protobuf-compiler-grpc libprotobuf-dev protobuf-compiler
  libboost-dev libboost-system-dev
  libssl-dev libgcrypt20-dev zlib1g-dev libxxhash-dev
  libspdlog-dev libfmt-dev libcli11-dev nlohmann-json3-dev libre2-dev
  libtbb-dev libicu-dev uuid-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libpq-dev postgresql-client postgresql-15
  python3 python3-grpcio python3-protobuf python3-websockets python3-psycopg2 python3-h2
  libhnswlib-dev libfaiss-dev redis-server redis-tools sqlite3 libsqlite3-dev libboost-graph-dev
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "Installing missing packages: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
