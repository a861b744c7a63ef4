#!/usr/bin/env bash
# Builds ruvo and runs every test, checks the thread-safety annotations with
# clang, then runs the unit tests again under AddressSanitizer +
# UndefinedBehaviorSanitizer.
#
#   scripts/test.sh           full run (what CI does)
#   scripts/test.sh --tsan    also build the concurrency-heavy rooms' tests
#                             under ThreadSanitizer and run them
#   scripts/test.sh --quick   main build and tests only, no clang check and
#                             no sanitizer pass
set -euo pipefail
cd "$(dirname "$0")/.."

tsan=0
quick=0
for arg in "$@"; do
    case "$arg" in
        --tsan) tsan=1 ;;
        --quick) quick=1 ;;
        *) echo "unknown option: $arg" >&2; exit 2 ;;
    esac
done

scripts/install-deps.sh

jobs=${RUVO_JOBS:-2}
root=$PWD

build() {  # build <dir> <cmake args...>
    local dir=$1; shift
    cmake -S . -B "$dir" -G Ninja -DRUVO_TESTS=ON "$@" >/dev/null
    cmake --build "$dir" -j "$jobs"
}

echo "==> build (-Wall -Wextra -Werror)"
build build
echo "==> tests"
(cd build && ctest --output-on-failure -j "$jobs" --timeout 300)

if [ "$quick" -eq 0 ]; then
    # Compile only: the rooms' sources are checked, nothing is written.
    echo "==> thread-safety analysis (clang -Wthread-safety -Werror)"
    cmake -S . -B build-tsa -G Ninja -DRUVO_THREAD_SAFETY=ON -DRUVO_TESTS=OFF >/dev/null
    cmake --build build-tsa -j "$jobs" --target ruvo_rooms

    # The files a change touches (since RUVO_NAMES_BASE, default the commit
    # before HEAD; "--all" for every file).
    echo "==> naming check (clang-tidy readability-identifier-naming)"
    cmake -S . -B build-names -G Ninja -DRUVO_THREAD_SAFETY=ON -DRUVO_TESTS=ON -DRUVO_BENCH=ON -DRUVO_FUZZ=ON \
        -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null
    scripts/check-names.sh build-names "${RUVO_NAMES_BASE:-HEAD~1}"

    echo "==> unit tests under ASan+UBSan"
    build build-asan -DRUVO_SANITIZE=address -DCMAKE_BUILD_TYPE=Debug
    (cd build-asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 LSAN_OPTIONS=suppressions=$root/tests/lsan.supp \
        UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
        ctest --output-on-failure -j "$jobs" -L unit --timeout 300)
fi

if [ "$tsan" -eq 1 ]; then
    echo "==> concurrency tests under TSan"
    build build-tsan -DRUVO_SANITIZE=thread -DCMAKE_BUILD_TYPE=Debug
    (cd build-tsan && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$root/tests/tsan.supp \
        ctest --output-on-failure -j "$jobs" -L tsan --timeout 600)
fi
