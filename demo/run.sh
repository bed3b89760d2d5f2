#!/usr/bin/env bash
# Runs velmora-mcp against the simulated appliance with a short scripted MCP
# session. Usage: demo/run.sh BUILD_DIR
set -euo pipefail
build=${1:?build dir}
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/start-sim.sh"
echo "simulated appliance at $url"

status=0
node "$root/demo/session.mjs" "$work/velmora-mcp.log" "$build/cmd/velmora-mcp/velmora-mcp" \
  --velmora-url "$url" --api-user admin --api-key-file "$work/api-key" --tls-ca "$ca" || status=$?
echo
echo "=== the server's log (standard error)"
cat "$work/velmora-mcp.log"
exit $status
