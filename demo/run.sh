#!/usr/bin/env bash
# Runs velmora-mcp against the simulated appliance with a short scripted MCP
# session. Usage: demo/run.sh BUILD_DIR
set -euo pipefail
build=${1:?build dir}
root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'kill "$sim_pid" 2>/dev/null || true; rm -rf "$work"' EXIT

# A fresh API key for this run only, in a file only we can read.
umask 077
openssl rand -hex 32 > "$work/api-key"

mkfifo "$work/sim-stdin"
"$build/sim/velmora-sim" --api-key-file "$work/api-key" < "$work/sim-stdin" > "$work/sim.out" &
sim_pid=$!
exec 3> "$work/sim-stdin"   # the simulator runs until this closes
for _ in $(seq 100); do
  grep -q '^url ' "$work/sim.out" 2>/dev/null && break
  sleep 0.1
done
url=$(sed -n 's/^url //p' "$work/sim.out")
ca=$(sed -n 's/^ca //p' "$work/sim.out")
[ -n "$url" ] || { echo "the simulated appliance did not start" >&2; exit 1; }
echo "simulated appliance at $url"

status=0
node "$root/demo/session.mjs" "$work/velmora-mcp.log" "$build/cmd/velmora-mcp/velmora-mcp" \
  --velmora-url "$url" --api-user admin --api-key-file "$work/api-key" --tls-ca "$ca" || status=$?
echo
echo "=== the server's log (standard error)"
cat "$work/velmora-mcp.log"
exit $status
