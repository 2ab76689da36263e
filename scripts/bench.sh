#!/usr/bin/env bash
# Sets up, builds optimised and runs every benchmark under bench/.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
"$root/scripts/build.sh" "$root/build-bench" -DCMAKE_BUILD_TYPE=Release -DBRISKO_TESTS=OFF -DBRISKO_BENCH=ON
for b in "$root"/build-bench/bin/bench_*; do
  [ -x "$b" ] && "$b" "$@"
done
