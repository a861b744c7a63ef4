#!/usr/bin/env bash
# Builds the store benchmarks and prints the figures for a project of 10,000
# generated issues. The memory comparison runs in a process of its own so that
# earlier benchmarks' freed memory does not hide the resident growth.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${RUVO_JOBS:-2}
cmake -S . -B build -G Ninja -DRUVO_BENCH=ON >/dev/null
cmake --build build -j "$jobs" --target store_bench ruvo-gen-store
build/bench/store_bench --benchmark_filter=CacheMemoryVsResident
build/bench/store_bench --benchmark_filter=-CacheMemoryVsResident "$@"
