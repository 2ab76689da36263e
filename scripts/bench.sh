#!/usr/bin/env bash
# Sets up, builds optimised and runs every benchmark under bench/.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
"$root/scripts/build.sh" "$root/build-bench" -DCMAKE_BUILD_TYPE=Release -DBRISKO_TESTS=OFF -DBRISKO_BENCH=ON
# The public mail corpus, fetched once into ~/.cache/brisko (never committed).
corpus=$(python3 "$root/tools/corpus/fetch_corpus.py" | tail -n 1) || corpus=""
for b in "$root"/build-bench/bin/bench_*; do
  [ -x "$b" ] || continue
  if [ "$(basename "$b")" = bench_corpus ]; then
    if [ -z "$corpus" ]; then
      echo "bench_corpus: skipped, the corpus could not be fetched" >&2
      continue
    fi
    "$b" "$corpus"
    # Rating on eight threads ends cleanly under valgrind (no invalid access at exit).
    valgrind --quiet --error-exitcode=9 --exit-on-first-error=yes "$b" "$corpus" --exit-check --limit 150 --threads 8
  else
    "$b" "$@"
  fi
done
