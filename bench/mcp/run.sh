#!/usr/bin/env bash
# Measures velmora-mcp over stdio against the simulated appliance, next to a
# minimal TypeScript-SDK server measured in the same run, and prints the
# figures and their ratios. Usage: bench/mcp/run.sh BUILD_DIR [bench.mjs options]
set -euo pipefail
build=$(cd "${1:?build dir}" && pwd)
shift
here=$(cd "$(dirname "$0")" && pwd)
for bin in "$build/cmd/velmora-mcp/velmora-mcp" "$build/sim/velmora-sim"; do
  [ -x "$bin" ] || { echo "missing $bin: build velmora-mcp and velmora-sim first" >&2; exit 1; }
done

if [ ! -d "$here/node_modules/@modelcontextprotocol/sdk" ]; then
  (cd "$here" && npm ci --no-audit --no-fund --loglevel=error)
fi

. "$here/../../scripts/start-sim.sh"

node "$here/bench.mjs" --mcp "$build/cmd/velmora-mcp/velmora-mcp" \
  --url "$url" --ca "$ca" --key-file "$work/api-key" "$@"
