#!/usr/bin/env bash
# Formats every C and C++ source and header of the project's own (include/
# jev/ msgq/ trelk/ platform/ tests/ bench/ examples/ fuzz/ tools/, the ones that
# exist) with the style of .clang-format. The same tree always comes out the
# same, and a second run changes nothing.
#
#   bash scripts/format.sh          format in place
#   bash scripts/format.sh --check  only report files that are not formatted
#
# The style is written for clang-format 14; another version may break lines
# differently, so the script refuses it (CLANG_FORMAT names the program).
set -euo pipefail
cd "$(dirname "$0")/.."
fmt=${CLANG_FORMAT:-clang-format-14}
if ! command -v "$fmt" >/dev/null 2>&1; then
  echo "format.sh: $fmt not found (apt-get install clang-format-14)" >&2
  exit 2
fi
case "$("$fmt" --version)" in
  *"version 14."*) ;;
  *) echo "format.sh: $fmt is not clang-format 14" >&2; exit 2 ;;
esac
check=0
if [ "${1:-}" = "--check" ]; then check=1; fi
dirs=()
for d in include jev msgq trelk platform tests bench examples fuzz tools; do
  if [ -d "$d" ]; then dirs+=("$d"); fi
done
mapfile -d '' files < <(find "${dirs[@]}" -type f \( -name '*.c' -o -name '*.h' -o -name '*.cc' -o -name '*.cpp' \
  -o -name '*.cxx' -o -name '*.hh' -o -name '*.hpp' \) -print0 | LC_ALL=C sort -z)
if [ "${#files[@]}" -eq 0 ]; then exit 0; fi
if [ "$check" = 1 ]; then
  "$fmt" --style=file --dry-run --Werror "${files[@]}"
else
  "$fmt" --style=file -i "${files[@]}"
fi
