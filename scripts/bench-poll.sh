#!/usr/bin/env bash
# Builds the polling benchmark and runs it: the first poll of 2,000 issues
# with 3 comments each from the sample GitHub server with 20 ms added to
# every request, then a poll after 10 issues changed. Arguments are passed
# on (--issues, --comments, --latency-ms, --changed).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${RUVO_JOBS:-2}
cmake -S . -B build -G Ninja -DRUVO_BENCH=ON >/dev/null
cmake --build build -j "$jobs" --target poll_bench
build/bench/poll_bench "$@"
