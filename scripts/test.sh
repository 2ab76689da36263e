#!/usr/bin/env bash
# Sets up, builds with the sanitizers and runs every test through CTest; the optimised build with
# the tests and the benchmarks is built too.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
"$root/scripts/build.sh" "$root/build-test" -DCMAKE_BUILD_TYPE=Debug -DBRISKO_SANITIZE=ON -DBRISKO_TESTS=ON
cd "$root/build-test"
ctest --output-on-failure --parallel "$(nproc)" "$@"

# The relays and their listeners and timers, the rating, the values they share and the end of the run's works
# under ThreadSanitizer: only their unit tests, to keep the run short.
tsan_tests=(pop3_relay_test pop3_reader_test imap_relay_test relay_link_shapes_test imap_request_test imap_scanner_test relay_shutdown_test
            listener_tests rating_test rating_engine_test shared_value_test lists_making_tests work_end_tests hold_timers_test)
cmake -S "$root" -B "$root/build-tsan" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DBRISKO_TSAN=ON -DBRISKO_TESTS=ON >/dev/null
cmake --build "$root/build-tsan" --parallel "$(nproc)" --target "${tsan_tests[@]}"
cd "$root/build-tsan"
# GLib's own slice allocator is not seen by ThreadSanitizer: plain malloc instead.
G_SLICE=always-malloc TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  ctest --output-on-failure --parallel "$(nproc)" -R "^($(IFS='|'; echo "${tsan_tests[*]}"))\$"

# The optimised build with the tests and the benchmarks must build too: the compiler warns of
# other things when it optimises, and the tests build with warnings as errors. Built, not run.
"$root/scripts/build.sh" "$root/build-release" -DCMAKE_BUILD_TYPE=Release -DBRISKO_TESTS=ON -DBRISKO_BENCH=ON
