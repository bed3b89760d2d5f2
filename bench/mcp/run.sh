#!/usr/bin/env bash
# Measures velmora-mcp over stdio against the simulated appliance (with a
# large dataset table), next to its floors measured in the same run: a canned
# stdio server, a direct middleware client, and a minimal TypeScript-SDK
# server (skipped with --no-sdk, or when npm is missing).
# Usage: bench/mcp/run.sh BUILD_DIR [bench.mjs options]
set -euo pipefail
build=$(cd "${1:?build dir}" && pwd)
shift
here=$(cd "$(dirname "$0")" && pwd)
for bin in "$build/cmd/velmora-mcp/velmora-mcp" "$build/bench/mcp/mcp_bulk_sim" "$build/bench/mcp/mcp_canned_server" \
  "$build/bench/mcp/mcp_mw_direct"; do
  [ -x "$bin" ] || { echo "missing $bin: build the tree with -DVELMORA_BENCH=ON first" >&2; exit 1; }
done

extra=()
if [[ " $* " != *" --no-sdk "* ]]; then
  if [ ! -d "$here/node_modules/@modelcontextprotocol/sdk" ]; then
    if command -v npm >/dev/null; then
      (cd "$here" && npm ci --no-audit --no-fund --loglevel=error)
    else
      echo "npm is missing: measuring without the TypeScript-SDK server" >&2
      extra+=(--no-sdk)
    fi
  fi
fi

sim_bin="$build/bench/mcp/mcp_bulk_sim"
. "$here/../../scripts/start-sim.sh"

node "$here/bench.mjs" --mcp "${MCP_BIN:-$build/cmd/velmora-mcp/velmora-mcp}" --canned "$build/bench/mcp/mcp_canned_server" \
  --direct "$build/bench/mcp/mcp_mw_direct" --url "$url" --ca "$ca" --key-file "$work/api-key" "${extra[@]}" "$@"
