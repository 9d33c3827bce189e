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
  iproute2 iputils-ping procps util-linux passwd psmisc tmux
  iperf3 openvpn jq time libbenchmark-dev python3
  dbus-daemon scdoc lintian fakeroot dpkg-dev bash-completion
  wireguard-go wireguard-tools
  tinyproxy squid
  chromium curl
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

# systemd-resolved for the resolver tests, unpacked rather than installed:
# installing it would hand the machine's own /etc/resolv.conf to a resolver
# that no service manager runs here. The tests start it on a private bus
# inside their sandbox. It must match the installed systemd's shared library.
RESOLVED_ROOT=/var/cache/velmora-deps/systemd-resolved
want=$(dpkg-query -W -f='${Version}' libsystemd-shared 2>/dev/null || true)
have=$(cat "$RESOLVED_ROOT/.version" 2>/dev/null || true)
if [ -n "$want" ] && [ "$want" != "$have" ]; then
  tmp=$(mktemp -d)
  if (cd "$tmp" && apt-get download -qq "systemd-resolved=$want" 2>/dev/null ||
      { apt-get update -qq && apt-get download -qq "systemd-resolved=$want"; }); then
    rm -rf "$RESOLVED_ROOT"
    mkdir -p "$RESOLVED_ROOT"
    dpkg-deb -x "$tmp"/systemd-resolved_*.deb "$RESOLVED_ROOT"
    echo "$want" > "$RESOLVED_ROOT/.version"
  else
    echo "install-deps: systemd-resolved $want not found; its tests will be skipped" >&2
  fi
  rm -rf "$tmp"
fi
echo "install-deps: all dependencies present"
