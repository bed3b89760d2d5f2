#!/bin/sh
# Runs a test program in a private mount namespace whose /etc/hosts also maps
# velmora-sim to 127.0.0.1, so the simulated appliance can be addressed by a
# name that is not loopback-looking (loopback addresses never use a proxy).
# The machine's own /etc/hosts is left alone. Needs root (unshare -m).
set -eu
if [ "$(id -u)" -ne 0 ]; then
  echo "with_sim_hostname.sh: must run as root (unshare -m and a bind mount)" >&2
  exit 1
fi
hosts=$(mktemp)
trap 'rm -f "$hosts"' EXIT
cat /etc/hosts > "$hosts"
printf '127.0.0.1 velmora-sim\n' >> "$hosts"
status=0
unshare -m sh -c 'mount --bind "$1" /etc/hosts && shift && exec "$@"' sh "$hosts" "$@" || status=$?
exit "$status"
