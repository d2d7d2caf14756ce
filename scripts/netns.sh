#!/usr/bin/env bash
# The network namespaces that the tests' rig, the demo, the benchmarks and the package check run
# the sensor in, made and removed in this one place. Needs root.
#
#   netns.sh pair SENSOR_NS PEER_NS [PEER_ADDR/PREFIX...]
#       Two namespaces joined by a veth pair: veth-s in SENSOR_NS with 198.18.0.1/24 and
#       2001:2::1/64, veth-p in PEER_NS with 198.18.0.2/24, any further IPv4 addresses given,
#       and 2001:2::2/64. Loopback and both ends are up.
#   netns.sh link SENSOR_NS PEER_NS
#       The veth pair of `pair` made again between two namespaces that exist, as after
#       `ip -n SENSOR_NS link del veth-s`: the same names and addresses, both ends up.
#   netns.sh one NS IFACE PEER_IFACE
#       One namespace holding both ends of a veth pair, IFACE and PEER_IFACE, up and without
#       addresses; loopback up.
#   netns.sh del NS...
#       Removes the namespaces, and with them the veth ends inside, and the files `ip netns exec`
#       shows inside them (/etc/netns/NS, such as a resolv.conf of a test's own); one that is
#       not there is not an error.
#
# On a failure ip's words and the failed command go to standard error and the exit status is not
# 0; what was made stays for the caller's `del`.
set -euo pipefail
export PATH=/usr/sbin:/usr/bin:/sbin:/bin
trap 'echo "netns.sh: failed: $BASH_COMMAND" >&2' ERR

usage() {
  echo "usage: netns.sh pair SENSOR_NS PEER_NS [PEER_ADDR/PREFIX...] | link SENSOR_NS PEER_NS |" \
    "one NS IFACE PEER_IFACE | del NS..." >&2
  exit 2
}

[[ $# -ge 1 ]] || usage
command=$1
shift

# veth-s in $1 and veth-p in $2, with their addresses (and any more given for veth-p), up.
veth_pair() {
  local sensor=$1 peer=$2
  shift 2
  ip link add veth-s netns "$sensor" type veth peer name veth-p netns "$peer"
  ip -n "$sensor" addr add 198.18.0.1/24 dev veth-s
  ip -n "$peer" addr add 198.18.0.2/24 dev veth-p
  for addr in "$@"; do ip -n "$peer" addr add "$addr" dev veth-p; done
  # Without duplicate address detection an IPv6 address is usable at once, not tentative for
  # a second in which the first packets vanish.
  ip -n "$sensor" addr add 2001:2::1/64 dev veth-s nodad
  ip -n "$peer" addr add 2001:2::2/64 dev veth-p nodad
  ip -n "$sensor" link set veth-s up
  ip -n "$peer" link set veth-p up
}

case $command in
  pair)
    [[ $# -ge 2 ]] || usage
    sensor=$1 peer=$2
    shift 2
    ip netns add "$sensor"
    ip netns add "$peer"
    for ns in "$sensor" "$peer"; do ip -n "$ns" link set lo up; done
    veth_pair "$sensor" "$peer" "$@"
    ;;
  link)
    [[ $# -eq 2 ]] || usage
    veth_pair "$1" "$2"
    ;;
  one)
    [[ $# -eq 3 ]] || usage
    ns=$1 iface=$2 peer_iface=$3
    ip netns add "$ns"
    ip -n "$ns" link add "$iface" type veth peer name "$peer_iface"
    ip -n "$ns" link set "$iface" up
    ip -n "$ns" link set "$peer_iface" up
    ip -n "$ns" link set lo up
    ;;
  del)
    # Deleting a namespace takes its end of a veth pair, and so the pair, with it.
    for ns in "$@"; do
      ip netns del "$ns" 2>/dev/null || true
      if [[ -n $ns && $ns != */* && $ns != . && $ns != .. ]]; then rm -rf "/etc/netns/$ns"; fi
    done
    ;;
  *)
    usage
    ;;
esac
