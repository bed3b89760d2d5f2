#!/usr/bin/env bash
# The list tools over a simulated appliance whose list methods may answer
# with replies of about 9.5 MiB (mcp_bulk_sim --huge METHOD ...):
#   record FILE  writes every list tool's reply to FILE (compare two builds'
#                files with cmp);
#   memory TOOL  prints the peak RSS of one call of TOOL and of eight at once.
# MCP_BIN overrides the velmora-mcp binary (another build's, to compare).
# Usage: bench/mcp/list_tools.sh BUILD_DIR record FILE|memory TOOL [mcp_bulk_sim options]
set -euo pipefail
build=$(cd "${1:?build dir}" && pwd)
mode=${2:?record or memory}
arg=${3:?file or tool}
shift 3
here=$(cd "$(dirname "$0")" && pwd)

work=$(mktemp -d)
sim_pid=
trap '[ -z "$sim_pid" ] || kill "$sim_pid" 2>/dev/null || true; rm -rf "$work"' EXIT
umask 077
openssl rand -hex 32 > "$work/api-key"
mkfifo "$work/sim-stdin"
"$build/bench/mcp/mcp_bulk_sim" --api-key-file "$work/api-key" --fixed-clock "$@" < "$work/sim-stdin" > "$work/sim.out" &
sim_pid=$!
exec 3> "$work/sim-stdin"
for _ in $(seq 600); do
  grep -q '^url ' "$work/sim.out" 2>/dev/null && break
  kill -0 "$sim_pid" 2>/dev/null || { echo "the simulated appliance stopped" >&2; exit 1; }
  sleep 0.1
done
url=$(sed -n 's/^url //p' "$work/sim.out")
ca=$(sed -n 's/^ca //p' "$work/sim.out")
[ -n "$url" ] || { echo "the simulated appliance did not start" >&2; exit 1; }

node "$here/list_tools.mjs" "$mode" "$arg" --mcp "${MCP_BIN:-$build/cmd/velmora-mcp/velmora-mcp}" -- \
  --velmora-url "$url" --api-user admin --api-key-file "$work/api-key" --tls-ca "$ca" 2> "$work/mcp.log" ||
  { cat "$work/mcp.log" >&2; exit 1; }
