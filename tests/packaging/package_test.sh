#!/usr/bin/env bash
# The Debian package from start to end:
#   1. cpack builds it from the build directory; lintian reports no error;
#   2. inside the sandbox runner, it is installed with dpkg into a throwaway
#      root (an overlay of / whose changes live in memory and vanish with the
#      namespace; the machine's own / is only ever read);
#   3. the unit's command line (with its capability bounding set and
#      no-new-privileges) starts the daemon, and tunpilot connects to gwsim
#      and disconnects, once per resolver mode (files, systemd-resolved,
#      resolvconf) and per way to end (tunpilot -s, SIGTERM, SIGKILL and a
#      restart): the host is exactly as before each time;
#   4. dpkg --purge leaves no file behind.
#
#   package_test.sh BUILD_DIR
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/../.." && pwd)
build=$(cd "$1" && pwd)

if [ "${VPKG_INNER:-}" != "1" ]; then
  # ---- outside: build the package and check it --------------------------
  rm -rf "$build/package"
  (cd "$build" && cpack -G DEB >"$build/cpack.log" 2>&1) || { cat "$build/cpack.log"; exit 1; }
  deb=$(ls "$build"/package/velmora_*.deb)
  echo "== package: $deb"
  dpkg-deb -c "$deb" | awk '{print "  " $6}'
  echo "== lintian"
  lint=$(lintian --tag-display-limit 0 "$deb" 2>&1 | grep -v 'running with root privileges' || true)
  printf '%s\n' "$lint" | sed 's/^/  /'
  if grep -q '^E:' <<<"$lint"; then
    echo "FAIL: lintian reports errors" >&2
    exit 1
  fi
  exec env VPKG_INNER=1 "$src/tools/sandbox/vsandbox" "$0" "$build" "$deb"
fi

# ---- inside the sandbox: the throwaway root -----------------------------
deb=$2
bin="$build/bin"
fail() {
  echo "FAIL: $*" >&2
  for f in "$root"/var/log/Velmora/Velmora_*.log; do
    [ -f "$f" ] && tail -n 30 "$f" >&2
  done
  [ -s /run/vpkg/gwsim.log ] && tail -n 10 /run/vpkg/gwsim.log >&2
  exit 1
}
step() { printf '== %s\n' "$*"; }

work=/run/vpkg
root=$work/root
mkdir -p $work/upper $work/work $root $work/lower
# The machine's / alone (no submounts: not the sandbox's own /etc and /var),
# read-only: what the overlay's changes are compared with at the end.
mount --bind -o ro / $work/lower
mount -t overlay vpkg-root -o lowerdir=/,upperdir=$work/upper,workdir=$work/work $root
mount -t proc proc $root/proc
mount -t sysfs sysfs $root/sys
mount --rbind /dev $root/dev
mount -t tmpfs tmpfs $root/tmp
mount --bind /run $root/run # shared with the helpers started out here (bus, resolver)
in_root() { chroot $root "$@"; }

step "install into the throwaway root"
cp "$deb" $root/tmp/velmora.deb
in_root dpkg -i /tmp/velmora.deb >$work/dpkg-i.log 2>&1 || { cat $work/dpkg-i.log; fail "dpkg -i"; }
for f in /usr/sbin/tunwarden /usr/bin/tunpilot /lib/systemd/system/tunwarden.service \
  /usr/share/man/man1/tunpilot.1.gz /usr/share/man/man8/tunwarden.8.gz \
  /usr/share/bash-completion/completions/tunpilot /usr/share/doc/velmora/copyright; do
  [ -e "$root$f" ] || fail "$f not installed"
done
if command -v man >/dev/null; then
  in_root man -l /usr/share/man/man8/tunwarden.8.gz 2>/dev/null | grep -q -- '--resolver' || fail "tunwarden(8) unreadable"
fi
if command -v systemd-analyze >/dev/null; then
  in_root systemd-analyze verify --man=no /lib/systemd/system/tunwarden.service || fail "the unit does not verify"
fi

# The unit's command line, capability bounding set and no-new-privileges,
# applied with setpriv as the service manager would.
unit=$root/lib/systemd/system/tunwarden.service
exec_start=$(sed -n 's/^ExecStart=//p' "$unit")
caps=$(sed -n 's/^CapabilityBoundingSet=//p' "$unit" | tr 'A-Z' 'a-z' | sed 's/cap_/+/g; s/ /,/g')
grep -q '^NoNewPrivileges=yes' "$unit" || fail "unit without NoNewPrivileges"
echo "ExecStart: $exec_start; bounding set: $caps"
daemon_pid=""
start_daemon() {
  # shellcheck disable=SC2086
  ASAN_OPTIONS=detect_leaks=0 chroot $root setpriv --bounding-set "-all,$caps" --inh-caps=-all --no-new-privs \
    $exec_start >>$work/daemon.out 2>&1 &
  daemon_pid=$!
  for _ in $(seq 200); do
    [ -f $root/var/log/Velmora/com.varlo.vpn.port ] && return 0
    kill -0 $daemon_pid 2>/dev/null || fail "the daemon ended at start"
    sleep 0.05
  done
  fail "the daemon did not publish its port"
}

step "network: gwsim in a namespace of its own"
GW_NS=vpkg-gw GW_ADDR=198.18.0.2
ip netns add $GW_NS
ip link add vpkg0 type veth peer name vpkg1
ip link set vpkg1 netns $GW_NS
ip addr add 198.18.0.1/24 dev vpkg0
ip link set vpkg0 up
ip netns exec $GW_NS ip link set lo up
ip netns exec $GW_NS ip addr add $GW_ADDR/24 dev vpkg1
ip netns exec $GW_NS ip link set vpkg1 up
ip netns exec $GW_NS ip addr add 192.0.2.1/32 dev lo
ip route add default via 198.18.0.254 dev vpkg0 metric 100
ip route add 192.0.2.0/25 via 198.18.0.254 dev vpkg0 metric 50
ip netns exec $GW_NS "$bin/gwsim" -l $GW_ADDR -p 443 --tun vgwtun0 -u demo:demo123 \
  --include 10.200.0.0/24 --include 192.0.2.0/24 >$work/gwsim.log 2>&1 &
gw_pid=$!
for _ in $(seq 400); do
  ip netns exec $GW_NS ss -ltn 2>/dev/null | grep -q "$GW_ADDR:443" && break
  kill -0 $gw_pid 2>/dev/null || fail "gwsim ended at start"
  sleep 0.05
done

# ---- resolver modes -----------------------------------------------------
resolved_root=${VELMORA_RESOLVED_ROOT:-/var/cache/velmora-deps/systemd-resolved}
resolv_orig=$work/resolv.orig
cp -a $root/etc/resolv.conf $resolv_orig
bus_pid="" resolved_pid=""
setup_mode() {
  rm -f $root/etc/resolv.conf
  case $1 in
    files)
      printf 'nameserver 198.18.0.53\n' >$root/etc/resolv.conf
      ;;
    resolved)
      cp "$resolved_root/usr/bin/resolvectl" $root/usr/bin/resolvectl
      grep -q '^systemd-resolve:' /etc/passwd || {
        echo 'systemd-resolve:x:991:991::/:/usr/sbin/nologin' >>/etc/passwd
        echo 'systemd-resolve:x:991:' >>/etc/group
      }
      mkdir -p /run/dbus /run/systemd/resolve
      chown systemd-resolve: /run/systemd/resolve
      cat >$work/bus.conf <<'BUS'
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig><type>system</type>
<listen>unix:path=/run/dbus/system_bus_socket</listen><auth>EXTERNAL</auth>
<policy context="default"><allow user="*"/><allow own="*"/>
<allow send_type="method_call"/><allow send_type="method_return"/><allow send_type="signal"/><allow send_type="error"/>
<allow receive_type="method_call"/><allow receive_type="method_return"/><allow receive_type="signal"/><allow receive_type="error"/>
</policy></busconfig>
BUS
      dbus-daemon --config-file=$work/bus.conf --nofork --nopidfile >$work/dbus.log 2>&1 &
      bus_pid=$!
      for _ in $(seq 100); do [ -S /run/dbus/system_bus_socket ] && break; sleep 0.05; done
      "$resolved_root/lib/systemd/systemd-resolved" >$work/resolved.log 2>&1 &
      resolved_pid=$!
      for _ in $(seq 100); do in_root resolvectl status >/dev/null 2>&1 && break; sleep 0.05; done
      in_root resolvectl status >/dev/null 2>&1 || fail "systemd-resolved did not come up"
      ln -s ../run/systemd/resolve/stub-resolv.conf $root/etc/resolv.conf
      ;;
    resolvconf)
      mkdir -p /run/resolvconf/interface
      printf 'nameserver 198.18.0.53\n' >/run/resolvconf/interface/vpkg0.dhcp
      cat /run/resolvconf/interface/* >/run/resolvconf/resolv.conf
      cat >$root/sbin/resolvconf <<'RC'
#!/bin/sh
# resolvconf stand-in: one record per file, like the real one.
d=/run/resolvconf
case "$1" in
  -a) cat >"$d/interface/$2" ;;
  -d) rm -f "$d/interface/$2" ;;
  *) exit 99 ;;
esac
cat "$d"/interface/* >"$d/resolv.conf" 2>/dev/null || : >"$d/resolv.conf"
RC
      chmod 755 $root/sbin/resolvconf
      ln -s ../run/resolvconf/resolv.conf $root/etc/resolv.conf
      ;;
  esac
}
teardown_mode() {
  case $1 in
    resolved)
      kill $resolved_pid $bus_pid 2>/dev/null || true
      wait $resolved_pid $bus_pid 2>/dev/null || true
      rm -f $root/usr/bin/resolvectl
      rm -rf /run/dbus /run/systemd
      ;;
    resolvconf)
      rm -f $root/sbin/resolvconf
      rm -rf /run/resolvconf
      ;;
  esac
  rm -f $root/etc/resolv.conf
  cp -a $resolv_orig $root/etc/resolv.conf
}
# Everything a connection may change, in one text.
snapshot() {
  ip -4 route show table main
  ip -6 route show table main
  echo "resolv.conf: $(readlink $root/etc/resolv.conf || true)"
  cat $root/etc/resolv.conf
  cat $root/etc/hosts
  ls -a $root/etc | grep -E '\.(bak|varlo|edited|sum)$' || true
  ls /run | grep com.varlo.vpn.routes || true
  ls /run | grep com.varlo.vpn.resol || true
  [ -d /run/resolvconf ] && grep -r . /run/resolvconf/interface | sort
  if [ -S /run/dbus/system_bus_socket ]; then
    in_root resolvectl dns | sed 's/^Link [0-9]* /Link /'
    in_root resolvectl domain | sed 's/^Link [0-9]* /Link /'
  fi
}
tunpilot() { in_root tunpilot "$@" 2>&1 || true; }
connect_and_check() {
  local mode=$1 out tun
  out=$(tunpilot -h $GW_ADDR -u demo -p demo123)
  grep -q "Connect successfully!" <<<"$out" || { echo "$out"; fail "$mode: tunpilot did not connect"; }
  tun=$(ip -o -4 addr show | awk '$4 ~ /^10\.200\.0\./ {print $2; exit}')
  [ -n "$tun" ] || fail "$mode: no tunnel address"
  ping -c 1 -W 2 192.0.2.1 >/dev/null || fail "$mode: no ping through the tunnel"
  case $mode in
    files) grep -q '^nameserver 10.200.0.53$' $root/etc/resolv.conf || fail "files: resolv.conf without the tunnel's server" ;;
    resolved)
      in_root resolvectl dns "$tun" | grep -q 10.200.0.53 || fail "resolved: link without the tunnel's server"
      in_root resolvectl domain "$tun" | grep -q gwsim.test || fail "resolved: link without the search domain"
      [ -L $root/etc/resolv.conf ] || fail "resolved: resolv.conf was rewritten"
      ;;
    resolvconf)
      grep -q '^nameserver 10.200.0.53$' "/run/resolvconf/interface/$tun.tunwarden" || fail "resolvconf: no record"
      [ -L $root/etc/resolv.conf ] || fail "resolvconf: resolv.conf was rewritten"
      ;;
  esac
  grep -q 'intranet.gwsim.test' $root/etc/hosts || fail "$mode: no host map in /etc/hosts"
}
wait_restored() {
  for _ in $(seq 100); do
    snapshot >$work/after 2>&1
    cmp -s $work/before $work/after && return 0
    sleep 0.05
  done
  diff $work/before $work/after || true
  fail "$1: the host is not as before"
}

for mode in files resolved resolvconf; do
  if [ $mode = resolved ] && [ ! -x "$resolved_root/lib/systemd/systemd-resolved" ]; then
    echo "-- $mode: systemd-resolved not unpacked (scripts/install-deps.sh); skipped"
    continue
  fi
  setup_mode $mode
  snapshot >$work/before 2>&1
  start_daemon
  for end in stop sigterm sigkill; do
    step "$mode: connect, end by $end"
    connect_and_check $mode
    case $end in
      stop)
        out=$(tunpilot -s)
        grep -q "stop connection successfully!" <<<"$out" || { echo "$out"; fail "$mode: tunpilot -s"; }
        wait_restored "$mode/$end"
        ;;
      sigterm)
        kill -TERM $daemon_pid
        st=0
        wait $daemon_pid || st=$?
        [ $st -eq 0 ] || fail "$mode: the daemon ended with $st after SIGTERM"
        wait_restored "$mode/$end"
        start_daemon
        ;;
      sigkill)
        kill -KILL $daemon_pid
        wait $daemon_pid 2>/dev/null || true
        start_daemon # puts back what the killed one left
        wait_restored "$mode/$end"
        ;;
    esac
    echo "   host exactly as before"
  done
  kill -TERM $daemon_pid
  wait $daemon_pid || fail "$mode: the daemon's last SIGTERM"
  wait_restored "$mode/end"
  teardown_mode $mode
done

step "purge"
in_root dpkg --purge velmora >$work/dpkg-purge.log 2>&1 || { cat $work/dpkg-purge.log; fail "dpkg --purge"; }
umount -l $root/run
# What the overlay holds now, beside dpkg's own records, must be the
# machine's files unchanged: anything else is left behind.
left=""
while IFS= read -r -d '' p; do
  rel=${p#$work/upper}
  case $rel in
    /var/lib/dpkg/* | /var/log/dpkg.log | /var/cache/man/* | /var/cache/debconf/* | /var/log/apt/*) continue ;;
  esac
  if [ -c "$p" ]; then
    left+=" deleted:$rel"
  elif [ -d "$p" ] && [ ! -L "$p" ]; then
    [ -d "$work/lower$rel" ] || left+=" $rel/"
  elif ! [ -e "$work/lower$rel" ] || ! cmp -s "$p" "$work/lower$rel" ||
    [ "$(stat -c %a "$p")" != "$(stat -c %a "$work/lower$rel")" ]; then
    left+=" $rel"
  fi
done < <(find $work/upper -mindepth 1 -print0)
ls /run | grep -q '^com\.varlo' && left+=" $(ls /run | grep '^com\.varlo')"
[ -z "$left" ] || fail "left behind after purge:$left"
echo "purge left nothing behind"
kill $gw_pid 2>/dev/null || true
echo "package test passed"
