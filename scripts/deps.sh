#!/usr/bin/env bash
# Installs what the build needs when it is missing (Debian 12, as root):
# UCX for the wire to other hosts, nftables for the tests that cut a link.
set -euo pipefail
pkgs=(g++ clang-14 libclang-rt-14-dev cmake make pkg-config libgtest-dev libgmock-dev libbenchmark-dev
  libucx-dev nftables)
missing=()
for p in "${pkgs[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "missing packages: ${missing[*]} (run as root or install them)" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q "${missing[@]}"
fi
