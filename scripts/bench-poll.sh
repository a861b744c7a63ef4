#!/usr/bin/env bash
# Builds the polling benchmark and runs it: the first poll of 2,000 issues
# with 3 comments each from the sample GitHub server with 20 ms added to
# every request, the poll that settles on the new mark, a poll after 10
# issues changed (one by a new comment) and an idle poll, each with the
# requests GitHub would charge and those it would not (304). Arguments are
# passed on (--issues, --comments, --latency-ms, --changed, --pulls,
# --review-comments); the status is 1 when a target is missed.
# `bench-poll.sh --issues 0 --pulls 1000` gives the requests for 1,000 pull
# requests with reviews and review comments.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${RUVO_JOBS:-2}
cmake -S . -B build -G Ninja -DRUVO_BENCH=ON >/dev/null
cmake --build build -j "$jobs" --target poll_bench
build/bench/poll_bench "$@"
