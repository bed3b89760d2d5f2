#!/usr/bin/env bash
# Captures every reply line velmora-mcp writes for a fixed list of requests,
# normalised, into OUT_FILE. Each group of requests runs against a fresh
# simulated appliance and a fresh server. Usage: capture.sh BUILD_DIR OUT_FILE
set -euo pipefail
build=$(cd "${1:?build dir}" && pwd)
out=${2:?output file}
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
bin="$build/cmd/velmora-mcp/velmora-mcp"
for f in "$bin" "$build/sim/velmora-sim"; do
  [ -x "$f" ] || { echo "no $f: build the velmora-mcp and velmora-sim targets first" >&2; exit 1; }
done

raw=$(mktemp)
trap 'rm -f "$raw"' EXIT
# The server's log (standard error) of every group, kept beside the capture
# for a failed run; it is not compared.
log="$out.log"
: > "$log"

for group in $(node "$here/capture.mjs" groups); do
  # A subshell per group: start-sim.sh stops its simulator when the shell exits.
  (
    . "$root/scripts/start-sim.sh"
    node "$here/capture.mjs" run "$group" "$raw" "$log" "$bin" "$url" "$work/api-key" "$ca"
  ) || { echo "group $group failed; the end of the server log ($log):" >&2; tail -n 20 "$log" >&2; exit 1; }
done
node "$here/capture.mjs" normalise "$raw" "$out"
