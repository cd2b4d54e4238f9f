#!/usr/bin/env bash
# A cluster of test hosts on this machine: network namespaces on one bridge,
# for running simrun-mpi and Dask over TCP as they run between real hosts.
#
#   scripts/cluster.sh up NAME N [--latency MS+JITTER]
#                                    make hosts NAME-h0 .. NAME-h(N-1)
#   scripts/cluster.sh down NAME     remove them (and the bridge's namespace)
#   scripts/cluster.sh cut NAME HOST     drop every packet to and from HOST
#   scripts/cluster.sh unplug NAME HOST  set HOST's link down at the bridge
#   scripts/cluster.sh exec HOST COMMAND [ARG...]
#                                    run COMMAND on HOST, named HOST
#
# Everything lives in namespaces of its own: the bridge in NAME-sw, each
# host in NAME-hI with one interface, eth0, at 198.18.0.(I+1)/24 (the range
# set aside for network tests; nothing outside these namespaces can reach
# it or be reached from it). The machine's own interfaces, routes and
# firewall are never touched. NAME must be unique to the run (the tests put
# their process id in it). Needs root and iproute2 (nftables for cut).
#
# With --latency (say 20+5: 20 ms, give or take 5, each way between any two
# hosts) the hosts are joined by vde2's switches instead of a bridge: each
# host's eth0 is the tap device of a vde_switch running in that host, wired
# to one switch in NAME-sw through a wirefilter that holds every packet for
# half the latency, give or take half the jitter (uniformly), in either
# direction, without reordering. The switches' sockets live in a folder of
# the cluster's own, ${TMPDIR:-/tmp}/NAME-vde, removed by down.
set -Eeuo pipefail

usage() { echo "usage: $0 up NAME N [--latency MS+JITTER] | down NAME | cut NAME HOST | unplug NAME HOST | exec HOST COMMAND..." >&2; exit 2; }
[ "$#" -ge 2 ] || usage
verb=$1 name=$2
if [ "$verb" = exec ]; then
  # COMMAND runs in the host's network namespace, with the host's name as
  # its host name (in a host-name namespace of its own: the machine's name
  # is left alone), so that what names a host names the test host.
  [ "$#" -ge 3 ] || usage
  [[ "$name" =~ -h[0-9]+$ ]] && ip netns list | awk '{print $1}' | grep -qxF -- "$name" ||
    { echo "cluster: no test host (network namespace) named '$name'" >&2; exit 255; }
  shift 2
  exec ip netns exec "$name" unshare --uts /bin/sh -c 'hostname "$0" && exec "$@"' "$name" "$@"
fi
[[ "$name" =~ ^[A-Za-z0-9_.-]{1,40}$ ]] || { echo "cluster: bad name '$name' (letters, digits, . _ -)" >&2; exit 2; }

in_ns() { local ns=$1; shift; ip netns exec "$ns" "$@"; }

host_address() { echo "198.18.0.$(($1 + 1))"; }

vde_dir=${TMPDIR:-/tmp}/$name-vde

down() {
  local ns
  for ns in $(ip netns list | awk '{print $1}'); do
    case "$ns" in
      "$name-sw" | "$name"-h[0-9]*)
        # Processes still in the namespace (a test that failed midway) keep
        # it alive after it is deleted: end them first.
        ip netns pids "$ns" 2>/dev/null | xargs -r kill -9 2>/dev/null || true
        ip netns delete "$ns" 2>/dev/null || true ;;
    esac
  done
  rm -rf "$vde_dir"
}

# Half of MS+JITTER in wirefilter's terms (each host's wire holds a packet
# that long; two wires lie between two hosts).
half_delay() {
  [[ "$1" =~ ^([0-9]+)(\+([0-9]+))?$ ]] || { echo "cluster: latency '$1' is not MS or MS+JITTER (whole milliseconds)" >&2; exit 2; }
  local ms=${BASH_REMATCH[1]} jitter=${BASH_REMATCH[3]:-0}
  awk -v ms="$ms" -v j="$jitter" 'BEGIN { printf "%g+%gU", ms / 2, j / 2 }'
}

# Host i's eth0: the tap of a switch of its own, wired to NAME-sw's switch.
# The switch makes its tap through a device node of the cluster's own (in
# its folder), which a mount namespace of the switch's own puts where the
# switch looks for it: the machine's /dev is neither opened nor changed.
vde_link() {
  local i=$1 delay=$2 host="$name-h$1"
  in_ns "$host" unshare --mount --propagation private /bin/sh -c \
    'mount --bind "$1/tun" /dev/net/tun && exec vde_switch -f "$1/rc" -s "$1/h$2" -t eth0 -d -p "$1/h$2.pid"' \
    sh "$vde_dir" "$i" </dev/null >/dev/null
  in_ns "$name-sw" wirefilter -d "$delay" -v "$vde_dir/h$i:$vde_dir/sw" --daemon --pidfile "$vde_dir/wire$i.pid"
}

up() {
  local n=$1 latency=${2:-} i delay=""
  [[ "$n" =~ ^[0-9]+$ ]] && [ "$n" -ge 1 ] && [ "$n" -le 32 ] || { echo "cluster: host count '$n' is not 1 to 32" >&2; exit 2; }
  [ -z "$latency" ] || delay=$(half_delay "$latency")
  # A half-made cluster is removed again.
  trap 'down' ERR
  ip netns add "$name-sw"
  in_ns "$name-sw" ip link set lo up
  if [ -n "$delay" ]; then
    mkdir -m 700 "$vde_dir"
    : > "$vde_dir/rc"  # the switches read this, not the machine's settings
    mknod -m 600 "$vde_dir/tun" c 10 200  # the tap devices' node (see vde_link)
    in_ns "$name-sw" vde_switch -f "$vde_dir/rc" -s "$vde_dir/sw" -d -p "$vde_dir/sw.pid" </dev/null >/dev/null
  else
    in_ns "$name-sw" ip link add br0 type bridge
    in_ns "$name-sw" ip link set br0 up
  fi
  for ((i = 0; i < n; i++)); do
    local host="$name-h$i"
    ip netns add "$host"
    in_ns "$host" ip link set lo up
    if [ -n "$delay" ]; then
      vde_link "$i" "$delay"
    else
      # Both ends are made inside the cluster's namespaces, never on the machine.
      in_ns "$name-sw" ip link add "p$i" type veth peer name eth0 netns "$host"
      in_ns "$name-sw" ip link set "p$i" master br0 up
    fi
    in_ns "$host" ip addr add "$(host_address "$i")/24" dev eth0
    in_ns "$host" ip link set eth0 up
  done
  trap - ERR
}

host_index() {
  [[ "$1" =~ ^$name-h([0-9]+)$ ]] || { echo "cluster: '$1' is not a host of $name" >&2; exit 2; }
  echo "${BASH_REMATCH[1]}"
}

case "$verb" in
  up)
    if [ "$#" -eq 5 ] && [ "$4" = --latency ]; then up "$3" "$5"
    else [ "$#" -eq 3 ] || usage; up "$3"; fi ;;
  down) [ "$#" -eq 2 ] || usage; down ;;
  cut)
    [ "$#" -eq 3 ] || usage; host_index "$3" >/dev/null
    in_ns "$3" nft -f - <<NFT
table inet cut_$$ {
  chain in { type filter hook input priority 0; policy drop; }
  chain out { type filter hook output priority 0; policy drop; }
}
NFT
    ;;
  unplug)
    [ "$#" -eq 3 ] || usage; i=$(host_index "$3")
    # On vde2's switches, the host's wire is taken away.
    if [ -f "$vde_dir/wire$i.pid" ]; then kill "$(cat "$vde_dir/wire$i.pid")"
    else in_ns "$name-sw" ip link set "p$i" down; fi ;;
  *) usage ;;
esac
