#!/usr/bin/env bash
# The sandbox runner keeps every change inside its namespaces: a run that
# rewrites /etc/hosts and /etc/resolv.conf, adds a route, binds 65432 and
# writes under /var/log/Velmora and /var/crash leaves the host as it was.
set -euo pipefail
sandbox=$1

snapshot() {
  {
    sha256sum /etc/hosts /etc/resolv.conf 2>/dev/null || true
    ip -4 route show table all 2>/dev/null || true
    ip -6 route show table all 2>/dev/null || true
    ip -o link show 2>/dev/null | awk '{print $2}'
    ls -la /var/log/Velmora /var/crash 2>&1 || true
  } | sort
}

before=$(snapshot)
listeners_before=$(ss -lnu 2>/dev/null | grep -c ':65432 ' || true)

"$sandbox" bash -c '
  set -e
  echo "198.51.100.7 sandboxed.example" >> /etc/hosts
  echo "nameserver 127.0.0.53" > /etc/resolv.conf
  ip tuntap add dev vsbtest0 mode tun
  ip link set vsbtest0 up
  ip route add 203.0.113.0/24 dev vsbtest0
  mkdir -p /var/log/Velmora /var/crash
  echo mark > /var/log/Velmora/marker
  echo mark > /var/crash/dns
  python3 - <<PY
import socket
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", 65432))
print("bound", s.getsockname())
PY
  grep -q sandboxed.example /etc/hosts
  ip route | grep -q 203.0.113.0/24
'

after=$(snapshot)
listeners_after=$(ss -lnu 2>/dev/null | grep -c ':65432 ' || true)
if [ "$before" != "$after" ]; then
  echo "host state changed by a sandboxed run:"
  diff <(echo "$before") <(echo "$after") || true
  exit 1
fi
if [ "$listeners_before" != "$listeners_after" ]; then
  echo "port 65432 listener count changed on the host"
  exit 1
fi
echo "host unchanged"
