#!/usr/bin/env bash
# The network namespaces that the tests' rig, the demo, the benchmarks and the package check run
# the sensor in, made and removed in this one place. Needs root.
#
#   netns.sh pair SENSOR_NS PEER_NS [PEER_ADDR/PREFIX...]
#       Two namespaces joined by a veth pair: veth-s in SENSOR_NS with 198.18.0.1/24 and
#       2001:2::1/64, veth-p in PEER_NS with 198.18.0.2/24, any further IPv4 addresses given,
#       and 2001:2::2/64. Loopback and both ends are up.
#   netns.sh one NS IFACE PEER_IFACE
#       One namespace holding both ends of a veth pair, IFACE and PEER_IFACE, up and without
#       addresses; loopback up.
#   netns.sh del NS...
#       Removes the namespaces, and with them the veth ends inside; one that is not there is
#       not an error.
#
# On a failure it says which command failed and exits non-zero; what it made stays for the
# caller's `del`.
set -euo pipefail
export PATH=/usr/sbin:/usr/bin:/sbin:/bin

usage() {
  echo "usage: netns.sh pair SENSOR_NS PEER_NS [PEER_ADDR/PREFIX...] | one NS IFACE PEER_IFACE | del NS..." >&2
  exit 2
}

run() {
  local err
  if ! err=$("$@" 2>&1); then
    echo "$*: $err" >&2
    exit 1
  fi
}

[[ $# -ge 1 ]] || usage
command=$1
shift
case $command in
  pair)
    [[ $# -ge 2 ]] || usage
    sensor=$1 peer=$2
    shift 2
    run ip netns add "$sensor"
    run ip netns add "$peer"
    run ip link add veth-s netns "$sensor" type veth peer name veth-p netns "$peer"
    run ip -n "$sensor" addr add 198.18.0.1/24 dev veth-s
    run ip -n "$peer" addr add 198.18.0.2/24 dev veth-p
    for addr in "$@"; do run ip -n "$peer" addr add "$addr" dev veth-p; done
    # Without duplicate address detection an IPv6 address is usable at once, not tentative for
    # a second in which the first packets vanish.
    run ip -n "$sensor" addr add 2001:2::1/64 dev veth-s nodad
    run ip -n "$peer" addr add 2001:2::2/64 dev veth-p nodad
    for ns in "$sensor" "$peer"; do run ip -n "$ns" link set lo up; done
    run ip -n "$sensor" link set veth-s up
    run ip -n "$peer" link set veth-p up
    ;;
  one)
    [[ $# -eq 3 ]] || usage
    ns=$1 iface=$2 peer_iface=$3
    run ip netns add "$ns"
    run ip -n "$ns" link add "$iface" type veth peer name "$peer_iface"
    run ip -n "$ns" link set "$iface" up
    run ip -n "$ns" link set "$peer_iface" up
    run ip -n "$ns" link set lo up
    ;;
  del)
    # Deleting a namespace takes its end of a veth pair, and so the pair, with it.
    for ns in "$@"; do ip netns del "$ns" 2>/dev/null || true; done
    ;;
  *)
    usage
    ;;
esac
