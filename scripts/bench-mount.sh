#!/usr/bin/env bash
# Mount benchmark: 10,000 generated issues served through the FUSE mount,
# compared in one run with the same rendered files in an ordinary directory
# on the same disk. Prints mean times and mount/native ratios.
#
#   scripts/bench-mount.sh [COUNT]      (default 10000; needs root for the
#                                        cold "ls -l", which drops the
#                                        kernel's dentry and inode caches)
set -euo pipefail
cd "$(dirname "$0")/.."

count=${1:-10000}
jobs=${RUVO_JOBS:-2}
build=build-bench

command -v hyperfine >/dev/null || { echo "hyperfine is missing (scripts/install-deps.sh)" >&2; exit 1; }
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DRUVO_TESTS=OFF -DRUVO_BENCH=ON >/dev/null
cmake --build "$build" -j "$jobs" --target ruvo_bench_mount_serve >/dev/null

work=$(mktemp -d "${TMPDIR:-/tmp}/ruvo-bench-mount.XXXXXX")
mnt=$work/mnt
native=$work/native
server_pid=""
cleanup() {
    if [ -n "$server_pid" ]; then
        kill -TERM "$server_pid" 2>/dev/null || true
        wait "$server_pid" 2>/dev/null || true
    fi
    if grep -qF " $mnt " /proc/self/mountinfo; then fusermount -u "$mnt" || umount -l "$mnt" || true; fi
    rm -rf "$work"
}
trap cleanup EXIT

"$build/bench/ruvo_bench_mount_serve" --mount "$mnt" --native "$native" --count "$count" >"$work/server.out" &
server_pid=$!
for _ in $(seq 1 600); do
    grep -q ready "$work/server.out" 2>/dev/null && break
    kill -0 "$server_pid" 2>/dev/null || { echo "server failed to start" >&2; exit 1; }
    sleep 0.1
done
grep -q ready "$work/server.out" || { echo "server did not become ready" >&2; exit 1; }

m=$mnt/widgets/github/issues/open
n=$native/widgets/github/issues/open
echo "==> $count issues; mount $m, native $n"
echo "    $(du -sh "$n" | cut -f1) on disk, $(ls "$n" | wc -l) files"

cold=""
if [ -w /proc/sys/vm/drop_caches ]; then cold="sync; echo 2 > /proc/sys/vm/drop_caches"; fi

bench() {  # bench <name> <hyperfine args...> -- <mount command> <native command>
    local name=$1; shift
    hyperfine --shell=bash --style basic --export-json "$work/$name.json" "$@" >"$work/$name.txt" 2>&1 ||
        { cat "$work/$name.txt"; exit 1; }
}

bench grep --warmup 2 --runs 10 -n mount "grep -r -l 'because directory' $m >/dev/null" \
    -n native "grep -r -l 'because directory' $n >/dev/null"
bench cat --warmup 2 --runs 10 -n mount "cat $m/*.md >/dev/null" -n native "cat $n/*.md >/dev/null"
if [ -n "$cold" ]; then
    bench ls --runs 10 --prepare "$cold" -n mount "ls -l $m >/dev/null" -n native "ls -l $n >/dev/null"
else
    echo "    (not root: 'ls -l' runs warm)"
    bench ls --warmup 1 --runs 10 -n mount "ls -l $m >/dev/null" -n native "ls -l $n >/dev/null"
fi
bench stat --warmup 1 --runs 10 -n mount "perl -e 'stat(\$ARGV[0]) for 1..20000' $m/4242.md" \
    -n native "perl -e 'stat(\$ARGV[0]) for 1..20000' $n/4242.md"

python3 - "$work" <<'PY'
import json, sys
work = sys.argv[1]
rows = [("grep", "grep -r over all issues", 3.5), ("cat", "cat of all issue files", 2.5),
        ("ls", "first ls -l of the issue directory", None), ("stat", "stat of one file x20000", None)]
print(f"{'benchmark':38} {'mount':>10} {'native':>10} {'ratio':>7}  target")
for key, label, target in rows:
    r = {x["command"]: x for x in json.load(open(f"{work}/{key}.json"))["results"]}
    mt, nt = r["mount"]["mean"], r["native"]["mean"]
    goal = f"<= {target}x" if target else ("<= 0.5 s" if key == "ls" else "")
    print(f"{label:38} {mt*1000:8.1f}ms {nt*1000:8.1f}ms {mt/nt:6.2f}x  {goal}")
PY
