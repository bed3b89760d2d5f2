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

sim_bin="$build/bench/mcp/mcp_bulk_sim"
sim_args=(--fixed-clock "$@")
sim_wait=600  # a huge table takes a while to build
. "$here/../../scripts/start-sim.sh"

node "$here/list_tools.mjs" "$mode" "$arg" --mcp "${MCP_BIN:-$build/cmd/velmora-mcp/velmora-mcp}" -- \
  --velmora-url "$url" --api-user admin --api-key-file "$work/api-key" --tls-ca "$ca" 2> "$work/mcp.log" ||
  { cat "$work/mcp.log" >&2; exit 1; }
