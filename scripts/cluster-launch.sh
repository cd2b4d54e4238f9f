#!/usr/bin/env bash
# Open MPI's remote launcher for the namespace cluster of scripts/cluster.sh
# (mpirun --mca plm_rsh_agent scripts/cluster-launch.sh): called as ssh
# would be, "cluster-launch.sh HOST COMMAND...", it runs the command line
# through a shell on the test host HOST (its network namespace, with HOST
# as the host name) instead of on another machine.
set -euo pipefail
[ "$#" -ge 2 ] || { echo "cluster-launch: usage: $0 HOST COMMAND..." >&2; exit 2; }
host=$1
shift
exec "$(dirname "${BASH_SOURCE[0]}")/cluster.sh" exec "$host" /bin/sh -c "$*"
