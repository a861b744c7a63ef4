#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan+UBSan) and runs each for a
# while (60 seconds by default) on its seed corpus.
#
#   scripts/fuzz.sh                 every target, 60 s each
#   scripts/fuzz.sh 10              every target, 10 s each
#   scripts/fuzz.sh 60 fuzz_item_file
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
shift || true
jobs=${RUVO_JOBS:-2}
dir=build-fuzz

# std::expected from libstdc++ needs clang 16 or newer; take the newest
# installed unless CC/CXX are given.
if [ -z "${CXX:-}" ]; then
    for v in 19 18 17 16 ""; do
        if command -v "clang++${v:+-$v}" >/dev/null; then
            CC="clang${v:+-$v}"
            CXX="clang++${v:+-$v}"
            break
        fi
    done
fi
# Clang 16 to 18 implement what libstdc++'s <expected> needs but do not
# announce it; the warnings of the main build (g++) are enforced there.
CC=${CC:-clang} CXX=${CXX:-clang++} cmake -S . -B "$dir" -G Ninja -DRUVO_FUZZ=ON -DRUVO_TESTS=OFF \
    -DRUVO_SANITIZE=address -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRUVO_WERROR=OFF \
    -DCMAKE_CXX_FLAGS="-D__cpp_concepts=202002L -Wno-macro-redefined" >/dev/null

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
    targets=($(sed -n 's/^ruvo_fuzz_target(\([a-z_0-9]*\).*/\1/p' fuzz/CMakeLists.txt))
fi
cmake --build "$dir" -j "$jobs" --target "${targets[@]}"

status=0
for t in "${targets[@]}"; do
    corpus="$dir/corpus/$t"
    mkdir -p "$corpus"
    seeds=()
    [ -d "fuzz/corpus/$t" ] && seeds=("fuzz/corpus/$t")
    echo "==> $t for ${seconds}s"
    if ! ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
        "$dir/fuzz/$t" -max_total_time="$seconds" -max_len=65536 -timeout=10 -rss_limit_mb=2048 \
        -artifact_prefix="$dir/$t-" -print_final_stats=1 "$corpus" "${seeds[@]}" 2>"$dir/$t.log"; then
        echo "$t: FINDING, see $dir/$t.log" >&2
        tail -40 "$dir/$t.log" >&2
        status=1
    else
        grep -E 'stat::number_of_executed_units|Done' "$dir/$t.log" | tail -2
    fi
done
exit $status
