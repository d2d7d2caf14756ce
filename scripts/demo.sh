#!/usr/bin/env bash
# The sensor's main job end to end on one machine: two network namespaces joined by a veth
# pair, the development collector on the sensor's loopback, the sensor with the default probe
# on its veth end, and a few seconds of traffic from the peer. Removes everything it made.
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
if [[ $(id -u) -ne 0 ]]; then
  echo "make demo needs root: it makes network namespaces and attaches an XDP program" >&2
  exit 1
fi

tag=$$
sensor_ns=orvdemo-s-$tag
peer_ns=orvdemo-p-$tag
work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  bash "$here/netns.sh" del "$sensor_ns" "$peer_ns"
  rm -rf "$work"
}
trap cleanup EXIT

in_peer() { ip netns exec "$peer_ns" "$@"; }
traffic() { in_peer python3 "$here/send_traffic.py" "$@"; }

# veth-s (198.18.0.1, 2001:2::1) and veth-p (198.18.0.2, 198.18.0.3, 2001:2::2).
bash "$here/netns.sh" pair "$sensor_ns" "$peer_ns" 198.18.0.3/24

# A throwaway secret shared by the sensor and the collector, passed through the environment.
export ORVANE_HMAC_SECRET=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')

ip netns exec "$sensor_ns" "$build/orvane-devgate" --listen 127.0.0.1:8787 --block-ip 198.18.0.3 \
  --record "$work/events.log" --quiet >"$work/devgate.log" 2>&1 &
pids+=($!)
for _ in $(seq 50); do grep -q "listening on" "$work/devgate.log" && break; sleep 0.1; done

# Started without a shell in between, so that $! is the sensor itself.
ip netns exec "$sensor_ns" env ORVANE_EBPF_OBJ="$build/orvane-ebpf.o" "$build/orvane-sensor" \
  --iface veth-s --gate-url http://127.0.0.1:8787 --ports 8108,3000 --flush-interval-ms 200 \
  >"$work/sensor.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do grep -q "eBPF program loaded on" "$work/sensor.log" && break; sleep 0.1; done
if ! grep -q "eBPF program loaded on" "$work/sensor.log"; then
  cat "$work/sensor.log"
  exit 1
fi

echo "== traffic from the peer namespace"
echo "   5 UDP packets to port 8108 (monitored) from 198.18.0.2"
traffic udp 198.18.0.1 8108 5 20
echo "   3 TCP SYNs to port 3000 (monitored) from 198.18.0.2"
traffic tcp 198.18.0.1 3000 3 20 S
echo "   5 UDP packets to port 9999 (not monitored)"
traffic udp 198.18.0.1 9999 5 20
echo "   2 UDP packets to port 8108 from 198.18.0.3 (the collector blocks this source)"
traffic --from 198.18.0.3 udp 198.18.0.1 8108 2 20
echo "   1 XMAS scan probe to port 22"
traffic tcp 198.18.0.1 22 1 0 FPU
echo "   1 UDP packet to port 8108 over IPv6, from 2001:2::2"
traffic udp 2001:2::1 8108 1 0 20
echo "   1 XMAS scan probe to port 22 over IPv6"
traffic tcp 2001:2::1 22 1 0 FPU
sleep 1.5

# An orderly stop, as systemd does it: SIGTERM, whatever is pending is delivered, the sensor
# says so and ends by that signal.
sensor_pid=${pids[1]}
kill -TERM "$sensor_pid"
status=0
wait "$sensor_pid" || status=$?
pids=("${pids[0]}")

echo
echo "== sensor log (stopped with SIGTERM; its shell status $status is 128 + 15, the signal)"
cat "$work/sensor.log"
if ! grep -q "sensor stopped" "$work/sensor.log"; then
  echo "the sensor did not stop in order" >&2
  exit 1
fi
echo
echo "== events the collector received"
sed -e 's/ sig=[0-9a-f]*//' "$work/events.log"
echo
echo "$(wc -l <"$work/events.log") events delivered; the 5 packets to port 9999 were not reported."
ipv6=$(grep -c '"src_ip":"2001:2::2"' "$work/events.log" || true)
echo "$ipv6 of them came over IPv6 (src_ip 2001:2::2): the packet and the scan."
if [[ $ipv6 -ne 2 ]]; then
  echo "expected the IPv6 packet and the IPv6 scan among the events" >&2
  exit 1
fi
