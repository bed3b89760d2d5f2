#!/usr/bin/env bash
# Checks that every tracked C++ file (src, cmd, sim, tests, bench, fuzz: *.cpp,
# *.h, *.c) is formatted as .clang-format says, with clang-format 14 (Debian
# 12's; other versions format some constructs differently). Changes nothing;
# fails listing the files that differ. CLANG_FORMAT names another program.
set -euo pipefail
cd "$(dirname "$0")/.."

fmt=${CLANG_FORMAT:-}
if [ -z "$fmt" ]; then
  for candidate in clang-format-14 clang-format; do
    if command -v "$candidate" >/dev/null 2>&1; then
      fmt=$candidate
      break
    fi
  done
fi
if [ -z "$fmt" ]; then
  echo "check-format: clang-format 14 not found (Debian 12: apt-get install clang-format-14)" >&2
  exit 2
fi
version=$("$fmt" --version)
if [[ "$version" != *"version 14."* ]]; then
  echo "check-format: needs clang-format 14, $fmt is: $version" >&2
  exit 2
fi

mapfile -d '' files < <(git ls-files -z -- \
  'src/*.cpp' 'src/*.h' 'src/*.c' 'cmd/*.cpp' 'cmd/*.h' 'cmd/*.c' 'sim/*.cpp' 'sim/*.h' 'sim/*.c' \
  'tests/*.cpp' 'tests/*.h' 'tests/*.c' 'bench/*.cpp' 'bench/*.h' 'bench/*.c' \
  'fuzz/*.cpp' 'fuzz/*.h' 'fuzz/*.c')
if [ ${#files[@]} -eq 0 ]; then
  echo "check-format: no tracked C++ files found" >&2
  exit 2
fi

differ=()
for f in "${files[@]}"; do
  "$fmt" --dry-run -Werror "$f" >/dev/null 2>&1 || differ+=("$f")
done

if [ ${#differ[@]} -ne 0 ]; then
  echo "check-format: ${#differ[@]} of ${#files[@]} files differ from .clang-format:" >&2
  printf '  %s\n' "${differ[@]}" >&2
  echo "see the changes with: $fmt --dry-run FILE; apply them with: $fmt -i FILE" >&2
  exit 1
fi
echo "check-format: all ${#files[@]} files match .clang-format"
