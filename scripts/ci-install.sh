#!/usr/bin/env bash
# Installs the program the way the README tells a user to, into a temporary
# DESTDIR, and runs the installed copy: --version, then a short MCP session
# against the simulated appliance of the given build. Usage:
#   scripts/ci-install.sh BUILD_DIR
set -euo pipefail
build=${1:?build dir with the simulated appliance}
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/start-sim.sh"

dest="$work/dest"
make -C "$root" install DESTDIR="$dest" PREFIX=/usr/local >"$work/install.log" 2>&1 || {
  cat "$work/install.log" >&2
  exit 1
}
bin="$dest/usr/local/bin/velmora-mcp"
[ -x "$bin" ] || { echo "install put no program at /usr/local/bin/velmora-mcp" >&2; exit 1; }
[ -f "$dest/usr/local/share/doc/velmora_mcp/README.md" ] || { echo "install put no README in the doc folder" >&2; exit 1; }
find "$dest" -type f | sed "s#^$dest##" | sort

version=$("$bin" --version)
echo "$version"
[ "$version" = "velmora-mcp version 1.0.1" ] || { echo "unexpected --version: $version" >&2; exit 1; }

# One request at a time: each answer is read before the next request goes
# out. (Coprocess descriptors do not reach subshells, so no pipelines here.)
coproc server { "$bin" --velmora-url "$url" --api-user admin --api-key-file "$work/api-key" --tls-ca "$ca" 2>"$work/server.log"; }
ask() {  # ask REQUEST WANTED-TEXT
  local line
  printf '%s\n' "$1" >&"${server[1]}"
  IFS= read -r -t 30 line <&"${server[0]}" || { echo "no answer to $1" >&2; cat "$work/server.log" >&2; exit 1; }
  [[ "$line" == *"$2"* ]] || { echo "unexpected answer: $line" >&2; exit 1; }
}
ask '{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"ci","version":"1"}}}' \
  '"serverInfo":{"name":"velmora-mcp","version":"1.0.1"}'
printf '%s\n' '{"jsonrpc":"2.0","method":"notifications/initialized"}' >&"${server[1]}"
ask '{"jsonrpc":"2.0","id":2,"method":"tools/list"}' '"name":"query_pools"'
ask '{"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"query_pools","arguments":{}}}' '"isError":false'
exec {server[1]}>&-
wait "$server_PID"
echo "installed program answered its session"
