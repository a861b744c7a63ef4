#!/usr/bin/env bash
# A running daemon with 10 projects of 1,000 generated issues each:
#  - time from `ruvo daemon start` to the first issue read through a link;
#  - resident memory of the daemon after every issue was read once, next to
#    the size of the raw item files.
#   scripts/bench-daemon.sh [projects] [issues-per-project]
set -euo pipefail
cd "$(dirname "$0")/.."
projects=${1:-10}
per=${2:-1000}
jobs=${RUVO_JOBS:-2}

cmake -S . -B build -G Ninja -DRUVO_BENCH=ON >/dev/null
cmake --build build -j "$jobs" --target ruvo ruvo-gen-store >/dev/null
ruvo=$PWD/build/ruvo

work=$(mktemp -d /tmp/ruvo-bench-daemon.XXXXXX)
export HOME=$work/home RUVO_HOME=$work/home/.ruvo
unset RUVO_SOCKET RUVO_MOUNT_PATH
mkdir -p "$RUVO_HOME"
cleanup() {
    "$ruvo" daemon stop >/dev/null 2>&1 || true
    sleep 0.5
    fusermount -u -z "$RUVO_HOME/.mnt" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

: > "$RUVO_HOME/config.yaml"
printf 'default_profile: default\nprofiles:\n    default:\n        provider: github\n' > "$RUVO_HOME/profiles.yaml"
{
    echo "projects:"
    for i in $(seq 0 $((projects - 1))); do
        mkdir -p "$work/src/p$i"
        git init -q "$work/src/p$i"
        build/bench/ruvo-gen-store "$RUVO_HOME/shadow" "$per" "acme/repo$i" >/dev/null
        printf '    p%d:\n        repository: acme/repo%d\n        realPath: %s/.mnt/p%d\n        symlink: %s/src/p%d/.ruvo\n        profiles:\n            - default\n' \
            "$i" "$i" "$RUVO_HOME" "$i" "$work" "$i"
    done
} > "$RUVO_HOME/projects.yaml"
raw=$(find "$RUVO_HOME/shadow" -path '*/issues/*.json' -printf '%s\n' | awk '{s+=$1} END {print s}')

sync
start=$(date +%s%N)
"$ruvo" daemon start > "$work/daemon.out" 2>&1 &
pid=$!
# The first issue of the generated project (issue 1 is open or closed).
until cat "$work/src/p0/.ruvo/github/issues/open/1.md" >/dev/null 2>&1 ||
      cat "$work/src/p0/.ruvo/github/issues/closed/1.md" >/dev/null 2>&1; do
    kill -0 "$pid" 2>/dev/null || { cat "$work/daemon.out"; exit 1; }
    sleep 0.005
done
ready=$(( ($(date +%s%N) - start) / 1000000 ))

rss_before=$(awk '/VmRSS/ {print $2}' /proc/$pid/status)
read_start=$(date +%s%N)
find "$work/src/" -maxdepth 1 -mindepth 1 -type d | while read -r tree; do
    find -L "$tree/.ruvo/github/issues/open" "$tree/.ruvo/github/issues/closed" -name '*.md' -exec cat {} + >/dev/null
done
read_ms=$(( ($(date +%s%N) - read_start) / 1000000 ))
rss=$(awk '/VmRSS/ {print $2}' /proc/$pid/status)
files=$(find -L "$work/src/p0/.ruvo/github/issues" -name '*.md' | wc -l)

echo "projects: $projects x $per issues; raw item files: $((raw / 1024 / 1024)) MB ($raw bytes)"
echo "daemon start to first issue read through a link: ${ready} ms"
echo "read every issue once (cat of $((projects * per)) files): ${read_ms} ms ($files files in project p0)"
echo "daemon resident memory: $((rss_before / 1024)) MB after start, $((rss / 1024)) MB after reading everything"
echo "target: <= 1.5 x raw + 30 MB = $(( (raw * 3 / 2) / 1024 / 1024 + 30 )) MB"
"$ruvo" daemon status
