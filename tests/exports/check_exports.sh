#!/usr/bin/env bash
# Compares the dynamic symbols that a shared library defines with the lists in a folder (every
# *.txt file, one demangled name per line, '#' starts a comment). Sanitizer bookkeeping symbols,
# template instantiations (never part of the interface), standard-library functions emitted
# out of line and the linker's own markers are ignored. Prints the difference and fails when
# there is one.
set -euo pipefail
lib="$1"
dir="$2"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
nm -D --defined-only -C --format=posix "$lib" \
  | sed -E 's/ [A-Za-z] [0-9a-f]*( [0-9a-f]+)?$//' \
  | grep -Ev '^_*(asan|ubsan|odr_asan|sancov|lsan|msan|tsan)' \
  | grep -Ev '^(_init|_fini|_edata|_end|__bss_start)$' \
  | grep -Ev '^[^(]*<' \
  | grep -Ev '^(std|__gnu_cxx)::' \
  | LC_ALL=C sort -u >"$tmp/built"
cat "$dir"/*.txt | sed -E 's/[[:space:]]*#.*$//; s/[[:space:]]+$//' | grep -v '^$' \
  | LC_ALL=C sort -u >"$tmp/listed"
if ! diff -u "$tmp/listed" "$tmp/built" >"$tmp/diff"; then
  echo "exported symbols differ from the lists in $dir (- listed only, + built only):"
  grep -E '^[-+][^-+]' "$tmp/diff" || true
  exit 1
fi
echo "$(wc -l <"$tmp/built") exported symbols match the lists"
