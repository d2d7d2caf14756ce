#!/usr/bin/env bash
# Checks the built Debian package with lintian (no error or warning may remain; the overrides it
# ships say why for the two it has), installs it on this machine, checks what it put there,
# starts the installed sensor the way its systemd unit would (service user, the unit's
# capabilities, no new privileges, the installed settings), then removes and purges the package
# and checks that nothing of it is left but the system user. Needs root.
# Usage: package-check.sh [BUILD_DIR]
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
pkg=orvane-sensor
user=orvane-sensor
unit=/usr/lib/systemd/system/orvane-sensor.service
wants=/etc/systemd/system/multi-user.target.wants/orvane-sensor.service
if [[ $(id -u) -ne 0 ]]; then
  echo "package-check needs root: it installs and removes a package" >&2
  exit 1
fi

bash "$(dirname "$0")/install-deps.sh" check

deb=$(ls -t "$build"/package/${pkg}_*.deb 2>/dev/null | head -n 1)
[[ -n $deb ]] || { echo "no package in $build/package: run make package" >&2; exit 1; }

# Installed, half-installed or with settings left: anything but purged.
known_to_dpkg() {
  local state
  state=$(dpkg-query -W -f='${db:Status-Status}' "$pkg" 2>/dev/null) || return 1
  [[ $state != not-installed ]]
}

ns=orvpkg-$$
work=$(mktemp -d)
sensor_pid=
receiver_pid=
cleanup() {
  [[ -n $sensor_pid ]] && kill "$sensor_pid" 2>/dev/null || true
  [[ -n $receiver_pid ]] && kill "$receiver_pid" 2>/dev/null || true
  [[ -n ${sockets:-} ]] && rm -rf "$sockets"
  wait 2>/dev/null || true
  bash "$here/netns.sh" del "$ns"
  rm -rf "$work"
  # A failed check must not leave the package installed on the machine.
  if known_to_dpkg; then dpkg -P "$pkg" >/dev/null 2>&1 || true; fi
}
trap cleanup EXIT

fail() {
  echo "package-check: FAIL: $*" >&2
  exit 1
}
ok() { echo "package-check: ok: $*"; }

# Every tag, informational ones included, is shown; errors and warnings fail the check.
echo "package-check: lintian $(basename "$deb")"
lintian --display-info --fail-on error,warning "$deb" || fail "lintian found errors or warnings"
ok "lintian: no errors or warnings"

# Left over from an interrupted run: start from a machine without the package.
if known_to_dpkg; then dpkg -P "$pkg" >/dev/null; fi

echo "package-check: installing $(basename "$deb")"
dpkg -i "$deb" >/dev/null
mapfile -t owned < <(dpkg -L "$pkg")

for f in /usr/bin/orvane-sensor /opt/orvane-ebpf.o "$unit" \
  /usr/share/doc/orvane-sensor/{README.md,collector-protocol.md,probe-contract.md,copyright} \
  /usr/share/doc/orvane-sensor/changelog.gz /usr/share/man/man8/orvane-sensor.8.gz \
  /usr/share/orvane-sensor/{env.example,args.example,orvane-sensor-rules.yml}; do
  [[ -f $f ]] || fail "$f is missing"
done
zcat /usr/share/man/man8/orvane-sensor.8.gz | grep -q '^\.TH ORVANE-SENSOR "8"' ||
  fail "the manual page is not orvane-sensor(8)"
# Every option of the sensor is in the manual page and in the args template.
for option in $(/usr/bin/orvane-sensor --help | grep -o -- '--[a-z0-9-]*' | sort -u); do
  [[ $option == --help || $option == --version ]] && continue
  zcat /usr/share/man/man8/orvane-sensor.8.gz | grep -qF -- "${option//-/\\-}" ||
    fail "the manual page does not name $option"
  grep -q -- "^#.*$option " /usr/share/orvane-sensor/args.example ||
    fail "args.example does not list $option"
done
[[ $(stat -c '%a %U %G' /etc/orvane-sensor/env) == "600 root root" ]] ||
  fail "/etc/orvane-sensor/env is not root's alone: $(stat -c '%a %U %G' /etc/orvane-sensor/env)"
grep -Eq '^[[:space:]]*ORVANE_HMAC_SECRET[[:space:]]*=' /etc/orvane-sensor/env &&
  fail "the installed env file sets a secret"
read -r uid shell < <(getent passwd "$user" | awk -F: '{print $3, $7}') || fail "no user $user"
((uid < 1000)) || fail "$user is not a system user (uid $uid)"
[[ $shell == /usr/sbin/nologin ]] || fail "$user has the shell $shell"
ok "files, settings (env 0600 root, no secret) and system user $user"

out=$(/usr/bin/orvane-sensor --help) || fail "--help exited with $?"
[[ $out == "Usage: orvane-sensor "* ]] || fail "unexpected --help output: $out"
version=$(dpkg-query -W -f='${Version}' "$pkg")
out=$(/usr/bin/orvane-sensor --version) || fail "--version exited with $?"
[[ $out == "orvane-sensor $version" ]] || fail "--version says '$out', the package is $version"
ok "/usr/bin/orvane-sensor --help and --version ($version)"

# systemd-analyze reports unknown keys and bad values as warnings and still exits 0.
verify=$(systemd-analyze verify "$unit" 2>&1) || fail "systemd-analyze verify: $verify"
[[ -z $verify ]] || fail "systemd-analyze verify: $verify"
ok "systemd-analyze verify $unit"
grep -qx 'LimitCORE=0' "$unit" || fail "$unit allows core dumps"

# Start it as the unit would: the unit's user and capabilities, with its installed args, on an
# interface named as in the args template inside a namespace of our own. The collector URL
# points at a closed loopback port: only start-up is checked here.
caps=$(sed -n 's/^AmbientCapabilities=//p' "$unit")
[[ $caps == "$(sed -n 's/^CapabilityBoundingSet=//p' "$unit")" ]] ||
  fail "AmbientCapabilities and CapabilityBoundingSet differ"
setpriv_caps=$(for c in $caps; do printf ',+%s' "$(tr 'A-Z' 'a-z' <<<"${c#CAP_}")"; done)
read -ra args <<<"$(sed -n 's/^ORVANE_ARGS=//p' /etc/orvane-sensor/args)"
hand_over=$(sed -n 's/^Environment=ORVANE_HAND_OVER=//p' "$unit")
[[ $hand_over == fdstore ]] || fail "the unit does not hand capture over to the fd store"
grep -q '^FileDescriptorStoreMax=[1-9]' "$unit" || fail "the unit has no file descriptor store"
# A notify socket the service user can reach, read as systemd reads it: the names of the
# descriptors stored (FDSTORE=1 with SCM_RIGHTS) go to $work/stored, and the descriptors are
# held until the end, as systemd holds them until the service stops for good.
sockets=$(mktemp -d)
chmod 755 "$sockets"
python3 - "$sockets/notify" "$work/stored" <<'PY' &
import socket, sys, os, time
sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
sock.bind(sys.argv[1]); os.chmod(sys.argv[1], 0o666); sock.settimeout(0.2)
kept, names = [], []
end = time.monotonic() + 30
while time.monotonic() < end and not os.path.exists(sys.argv[2] + ".done"):
    try:
        msg, anc, _, _ = sock.recvmsg(4096, socket.CMSG_SPACE(64 * 4))
    except socket.timeout:
        continue
    lines = dict(l.split("=", 1) for l in msg.decode().splitlines() if "=" in l)
    if lines.get("FDSTORE") == "1":
        for level, kind, data in anc:
            if level == socket.SOL_SOCKET and kind == socket.SCM_RIGHTS:
                kept += list(memoryview(data).cast("i"))
        names.append(lines.get("FDNAME", ""))
        with open(sys.argv[2], "w") as f: f.write("\n".join(names) + "\n")
PY
receiver_pid=$!
for _ in $(seq 50); do [[ -S $sockets/notify ]] && break; sleep 0.1; done
[[ -S $sockets/notify ]] || fail "the notify socket of the check did not come up"
iface=${args[1]}
[[ ${args[0]} == --iface && -n $iface ]] || fail "args template does not start with --iface"
bash "$here/netns.sh" one "$ns" "$iface" orvpkg-peer
ip netns exec "$ns" setpriv --reuid="$user" --regid="$user" --clear-groups --no-new-privs \
  --inh-caps="-all$setpriv_caps" --ambient-caps="-all$setpriv_caps" \
  --bounding-set="-all$setpriv_caps" \
  env -i NO_COLOR=1 ORVANE_GATE_URL=http://127.0.0.1:9 ORVANE_HAND_OVER="$hand_over" \
  NOTIFY_SOCKET="$sockets/notify" \
  ORVANE_HMAC_SECRET="$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')" \
  /usr/bin/orvane-sensor "${args[@]}" >"$work/sensor.log" 2>&1 &
sensor_pid=$!
for _ in $(seq 100); do
  grep -qs "eBPF program loaded on $iface" "$work/sensor.log" && break
  kill -0 "$sensor_pid" 2>/dev/null || break
  sleep 0.1
done
grep -q "eBPF program loaded on $iface" "$work/sensor.log" ||
  fail "the sensor did not start as $user with $caps:$(printf '\n%s' "$(cat "$work/sensor.log")")"
# Nothing listens at the collector's address: one warning at start-up names the setting.
for _ in $(seq 50); do
  grep -qs "could not be reached at start-up" "$work/sensor.log" && break
  sleep 0.1
done
grep -q 'could not be reached at start-up.*setting="--gate-url http://127.0.0.1:9"' \
  "$work/sensor.log" || fail "no start-up warning about the collector:$(printf '\n%s' "$(cat "$work/sensor.log")")"
[[ $(stat -c %U "/proc/$sensor_pid") == "$user" ]] || fail "the sensor does not run as $user"
# Not dumpable (it holds the secret): the files of its /proc directory are root's.
[[ $(stat -c %U "/proc/$sensor_pid/environ") == root ]] || fail "the sensor is dumpable"
for name in link EVENTS COUNTERS ledger; do
  grep -qx "$name" "$work/stored" 2>/dev/null ||
    fail "the sensor did not hand $name to the store:$(printf '\n%s' "$(cat "$work/sensor.log")")"
done
kill "$sensor_pid"
wait "$sensor_pid" 2>/dev/null || true
sensor_pid=
ip -n "$ns" -d link show "$iface" | grep -q 'prog/xdp' || fail "the stop did not leave the probe attached for the next start"
# The service stops for good: the store closes, and the program leaves the interface.
touch "$work/stored.done"
wait "$receiver_pid" 2>/dev/null || true
receiver_pid=
rm -rf "$sockets"
! ip -n "$ns" -d link show "$iface" | grep -q 'prog/xdp' || fail "the probe stayed attached once the store closed"
bash "$here/netns.sh" del "$ns"
ok "the installed sensor starts as $user with $caps and the default probe, not dumpable, and hands capture to the fd store"

# An enabled service must not leave its link behind on removal.
systemctl --no-reload enable orvane-sensor.service >/dev/null 2>&1
[[ -L $wants ]] || fail "systemctl enable made no link"

# dpkg warns that /opt, shared with other packages, stays: shown only when removal fails.
dpkg -r "$pkg" >/dev/null 2>"$work/dpkg.err" || fail "dpkg -r: $(cat "$work/dpkg.err")"
for f in "${owned[@]}"; do
  [[ -d $f ]] && continue
  [[ ! -e $f ]] || fail "$f is left after removal"
done
for d in /usr/share/doc/orvane-sensor /usr/share/orvane-sensor; do
  [[ ! -e $d ]] || fail "$d is left after removal"
done
[[ ! -e $wants && ! -L $wants ]] || fail "$wants is left after removal"
# Debian keeps system users (a file the user owns may be left somewhere).
getent passwd "$user" >/dev/null || fail "removal took the user $user"
getent group "$user" >/dev/null || fail "removal took the group $user"
# Removal keeps the operator's settings, as dpkg does; purge takes them.
[[ -f /etc/orvane-sensor/env ]] || fail "removal took the settings in /etc/orvane-sensor"
ok "dpkg -r: program, probe, unit, docs and enablement link are gone; settings and user kept"

dpkg -P "$pkg" >/dev/null 2>"$work/dpkg.err" || fail "dpkg -P: $(cat "$work/dpkg.err")"
[[ ! -e /etc/orvane-sensor ]] || fail "/etc/orvane-sensor is left after purge"
known_to_dpkg && fail "$pkg is still known to dpkg"
getent passwd "$user" >/dev/null || fail "purge took the user $user"
[[ ! -e /var/lib/systemd/deb-systemd-helper-enabled/orvane-sensor.service.dsh-also ]] ||
  fail "deb-systemd-helper's state of the unit is left after purge"
ok "dpkg -P: nothing of $pkg is left but its system user"

# A second installation finds the user there and takes it as it is. The operator puts a TLS key
# beside the settings, as the README says: purge takes the settings files and keeps the key,
# saying so.
dpkg -i "$deb" >/dev/null || fail "installing again over the kept user failed"
[[ $(getent passwd "$user" | cut -d: -f3) == "$uid" ]] || fail "the user changed on reinstall"
echo "operator's key" >/etc/orvane-sensor/client.key
dpkg -P "$pkg" >/dev/null 2>"$work/dpkg.err" || fail "dpkg -P: $(cat "$work/dpkg.err")"
[[ $(cat /etc/orvane-sensor/client.key) == "operator's key" ]] || fail "purge took client.key"
[[ ! -e /etc/orvane-sensor/env && ! -e /etc/orvane-sensor/args ]] ||
  fail "purge left the settings files beside client.key"
grep -q "/etc/orvane-sensor is kept" "$work/dpkg.err" && grep -q "client.key" "$work/dpkg.err" ||
  fail "purge did not say what it kept: $(cat "$work/dpkg.err")"
rm -r /etc/orvane-sensor
ok "reinstalled over the kept user $user (uid $uid); purged again, the operator's key kept"
