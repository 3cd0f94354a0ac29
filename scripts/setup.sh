#!/usr/bin/env bash
# Installs every package the cross build and the tests need. Idempotent: does nothing when all are present.
set -euo pipefail

packages=(
  g++-aarch64-linux-gnu qemu-user cmake ninja-build pkg-config
  protobuf-compiler flatbuffers-compiler libflatbuffers-dev nlohmann-json3-dev
  libprotobuf-dev:arm64 libre2-dev:arm64 libutf8proc-dev:arm64
  libgtest-dev:arm64 libgmock-dev:arm64 libbenchmark-dev:arm64
  libgomp1:arm64 libasan8:arm64 libubsan1:arm64
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "setup: missing packages (${missing[*]}); run as root to install them" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
dpkg --print-foreign-architectures | grep -qx arm64 || dpkg --add-architecture arm64
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
