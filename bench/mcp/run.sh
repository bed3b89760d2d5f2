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

work=$(mktemp -d)
sim_pid=
trap '[ -z "$sim_pid" ] || kill "$sim_pid" 2>/dev/null || true; rm -rf "$work"' EXIT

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

node "$here/bench.mjs" --mcp "$build/cmd/velmora-mcp/velmora-mcp" \
  --url "$url" --ca "$ca" --key-file "$work/api-key" "$@"
