#!/usr/bin/env bash
# Runs every built fuzzer for a bounded time on a copy of its seed corpus.
# Usage: ci-fuzz.sh BUILD_DIR [SECONDS]
set -euo pipefail
build=${1:?build dir}
secs=${2:-60}
root=$(cd "$(dirname "$0")/.." && pwd)
status=0
for fuzzer in $(find "$build/fuzz" -type f -name '*_fuzz' -perm -u+x 2>/dev/null | sort); do
  name=$(basename "$fuzzer")
  module=$(basename "$(dirname "$fuzzer")")
  seeds="$root/fuzz/$module/corpus"
  work=$(mktemp -d)
  [ -d "$seeds" ] && cp -r "$seeds"/. "$work"/
  echo "-- $name for ${secs}s"
  if ! "$fuzzer" -max_total_time="$secs" -timeout=10 -rss_limit_mb=4096 -print_final_stats=1 \
      "$work" >"$work.log" 2>&1; then
    tail -n 60 "$work.log"
    status=1
  else
    grep -E 'stat::number_of_executed_units' "$work.log" || true
  fi
  rm -rf "$work" "$work.log"
done
exit $status
