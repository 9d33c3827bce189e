#!/usr/bin/env bash
# Installs every build, test and benchmark dependency from Debian packages.
# Idempotent: packages already present are left as they are.
set -euo pipefail

PKGS=(
  build-essential cmake ninja-build pkg-config git
  libssl-dev openssl
  libjsoncpp-dev libcjson-dev libxml2-dev uuid-dev debian-archive-keyring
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
# lwIP 2.1.3 from Debian's own source package. The SDK builds it as a static
# library with its own options and port (the binary liblwip-dev is built with
# fixed options that do not fit). The source comes through a private apt
# configuration with one deb-src entry for the archive and suite the machine
# already uses; the machine's own apt sources are left untouched. apt checks
# the .dsc and the tarballs against the signed index. CMake unpacks the
# upstream tarball at configure time.
LWIP_VERSION=2.1.3+dfsg1-2
LWIP_DIR=/var/cache/velmora-deps/lwip
LWIP_ORIG="$LWIP_DIR/lwip_${LWIP_VERSION%-*}.orig.tar.xz"
if [ ! -s "$LWIP_ORIG" ]; then
  apt_dir=/var/cache/velmora-deps/lwip-apt
  mkdir -p "$apt_dir/sources.list.d" "$apt_dir/lists/partial" "$LWIP_DIR"
  uri=http://deb.debian.org/debian
  suite=bookworm
  for src in /etc/apt/sources.list.d/debian.sources; do
    [ -r "$src" ] || continue
    u=$(awk '/^URIs:/ {print $2; exit}' "$src")
    s=$(awk '/^Suites:/ {print $2; exit}' "$src")
    [ -n "$u" ] && uri=$u
    [ -n "$s" ] && suite=$s
  done
  printf 'Types: deb-src\nURIs: %s\nSuites: %s\nComponents: main\nSigned-By: %s\n' \
    "$uri" "$suite" /usr/share/keyrings/debian-archive-keyring.gpg \
    > "$apt_dir/sources.list.d/deb-src.sources"
  apt_opts=(-o Dir::Etc::SourceList=/dev/null
            -o "Dir::Etc::SourceParts=$apt_dir/sources.list.d"
            -o "Dir::State::Lists=$apt_dir/lists"
            -o Dir::Cache::pkgcache= -o Dir::Cache::srcpkgcache=)
  apt-get "${apt_opts[@]}" update -qq
  (cd "$LWIP_DIR" && apt-get "${apt_opts[@]}" source --download-only -qq "lwip=$LWIP_VERSION")
  if [ ! -s "$LWIP_ORIG" ]; then
    echo "install-deps: lwip source $LWIP_VERSION could not be fetched" >&2
    exit 1
  fi
fi
echo "install-deps: all dependencies present"
