#!/usr/bin/env bash
# Captures the replies of two builds of velmora-mcp and compares them byte for
# byte after normalising. Exits 0 when they are the same, 1 with the diff when
# they differ. Usage: compare.sh BUILD_A BUILD_B
set -euo pipefail
a=${1:?first build dir}
b=${2:?second build dir}
here=$(cd "$(dirname "$0")" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
"$here/capture.sh" "$a" "$tmp/a.txt"
"$here/capture.sh" "$b" "$tmp/b.txt"
echo "captured $(grep -c '^<' "$tmp/a.txt") reply lines from $a, $(grep -c '^<' "$tmp/b.txt") from $b"
if diff -u --label "$a" --label "$b" "$tmp/a.txt" "$tmp/b.txt"; then
  echo "no difference"
else
  exit 1
fi
