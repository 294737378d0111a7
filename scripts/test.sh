#!/usr/bin/env bash
# Builds zelmord with its tools and tests (warnings are errors) and runs the
# whole suite with ctest.
#   scripts/test.sh                    normal build in build/
#   scripts/test.sh --sanitize thread  ThreadSanitizer build in build-tsan/
#   scripts/test.sh --sanitize address AddressSanitizer + UBSan build in build-asan/
# Extra arguments after "--" go to ctest (e.g. -- -R Lifecycle).
# JOBS: jobs at once for the build and for ctest (default: every core).
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib.sh

sanitize=""
case "${1:-}" in
    --sanitize)
        [ $# -ge 2 ] || usage "--sanitize needs thread or address"
        sanitize="$2"
        shift 2
        ;;
    -h|--help) usage ;;
esac
[ "${1:-}" = "--" ] && shift

case "$sanitize" in
    "") dir=build ;;
    thread) dir=build-tsan ;;
    address) dir=build-asan ;;
    *) echo "unknown sanitizer: $sanitize (use thread or address)" >&2; exit 2 ;;
esac

bash scripts/setup.sh

cmake -S . -B "$dir" -DZELMOR_WERROR=ON -DZELMOR_SANITIZE="$sanitize" >/dev/null
cmake --build "$dir" -j"$JOBS"

export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 ${TSAN_OPTIONS:-}"
export ASAN_OPTIONS="detect_leaks=1 verify_asan_link_order=0 ${ASAN_OPTIONS:-}"
export UBSAN_OPTIONS="print_stacktrace=1 halt_on_error=1 ${UBSAN_OPTIONS:-}"
cd "$dir"
ctest --output-on-failure -j"$JOBS" --timeout 600 "$@"
