#!/usr/bin/env bash
# Sets up, builds with the sanitizers and runs every test through CTest.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
"$root/scripts/build.sh" "$root/build-test" -DCMAKE_BUILD_TYPE=Debug -DBRISKO_SANITIZE=ON -DBRISKO_TESTS=ON
cd "$root/build-test"
ctest --output-on-failure --parallel "$(nproc)" "$@"
