#!/usr/bin/env bash
# Builds zelmord with its tools and tests (warnings are errors) and runs the
# whole suite with ctest.
#   scripts/test.sh                    normal build in build/
#   scripts/test.sh --sanitize thread  ThreadSanitizer build in build-tsan/
#   scripts/test.sh --sanitize address AddressSanitizer + UBSan build in build-asan/
# Extra arguments after "--" go to ctest (e.g. -- -R Lifecycle).
set -euo pipefail
cd "$(dirname "$0")/.."

sanitize=""
if [ "${1:-}" = "--sanitize" ]; then
    sanitize="$2"
    shift 2
fi
[ "${1:-}" = "--" ] && shift

bash scripts/setup.sh

case "$sanitize" in
    "") dir=build ;;
    thread) dir=build-tsan ;;
    address) dir=build-asan ;;
    *) echo "unknown sanitizer: $sanitize (use thread or address)" >&2; exit 2 ;;
esac

cmake -S . -B "$dir" -DZELMOR_WERROR=ON -DZELMOR_SANITIZE="$sanitize" >/dev/null
cmake --build "$dir" -j"$(nproc)"

export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 ${TSAN_OPTIONS:-}"
export ASAN_OPTIONS="detect_leaks=1 verify_asan_link_order=0 ${ASAN_OPTIONS:-}"
export UBSAN_OPTIONS="print_stacktrace=1 halt_on_error=1 ${UBSAN_OPTIONS:-}"
cd "$dir"
ctest --output-on-failure -j"$(nproc)" --timeout 600 "$@"
