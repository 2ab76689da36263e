#!/usr/bin/env bash
# Sets up, builds and starts Brisko.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
"$root/scripts/build.sh" "$root/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBRISKO_TESTS=OFF
exec "$root/build/bin/brisko" "$@"
