#!/usr/bin/env bash
# Installs every build, test and benchmark dependency from Debian packages.
# Idempotent: packages already present are left as they are.
set -euo pipefail

PKGS=(
  build-essential cmake ninja-build pkg-config git
  libssl-dev openssl
  libjsoncpp-dev libcjson-dev libxml2-dev liblwip-dev uuid-dev
  libgtest-dev libgmock-dev googletest
  clang libclang-rt-14-dev clang-format-14 clang-tidy-14
  iproute2 iputils-ping procps util-linux psmisc tmux
  iperf3 openvpn jq time libbenchmark-dev python3
  tinyproxy squid
)

missing=()
for p in "${PKGS[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "install-deps: missing packages (${missing[*]}); run as root" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
echo "install-deps: all dependencies present"
