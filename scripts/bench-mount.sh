#!/usr/bin/env bash
# Mount benchmark: 10,000 generated issues served through the FUSE mount,
# compared in one run with the same rendered files in an ordinary directory
# on the same disk, and with a do-nothing libfuse 2 filesystem over the same
# files (FUSE's own cost on this machine). Prints mean times and ratios.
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
floor=$work/floor
pids=()
cleanup() {
    for pid in "${pids[@]}"; do
        kill -TERM "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    for d in "$mnt" "$floor"; do
        if grep -qF " $d " /proc/self/mountinfo; then fusermount -u "$d" || umount -l "$d" || true; fi
    done
    rm -rf "$work"
}
trap cleanup EXIT

serve() {  # serve <output file> <server args...>
    local out=$1; shift
    "$build/bench/ruvo_bench_mount_serve" "$@" --count "$count" >"$out" &
    pids+=($!)
    for _ in $(seq 1 600); do
        grep -q ready "$out" 2>/dev/null && return 0
        kill -0 "${pids[-1]}" 2>/dev/null || { echo "server failed to start" >&2; exit 1; }
        sleep 0.1
    done
    echo "server did not become ready" >&2
    exit 1
}
serve "$work/server.out" --mount "$mnt" --native "$native"
serve "$work/floor.out" --floor "$floor"

m=$mnt/widgets/github/issues/open
n=$native/widgets/github/issues/open
f=$floor/widgets/github/issues/open
echo "==> $count issues; mount $m, native $n"
echo "    $(du -sh "$n" | cut -f1) on disk, $(ls "$n" | wc -l) files"

cold=""
if [ -w /proc/sys/vm/drop_caches ]; then cold="sync; echo 2 > /proc/sys/vm/drop_caches"; fi

bench() {  # bench <name> <hyperfine args...> -- <mount command> <native command>
    local name=$1; shift
    hyperfine --shell=bash --style basic --export-json "$work/$name.json" "$@" >"$work/$name.txt" 2>&1 ||
        { cat "$work/$name.txt"; exit 1; }
}

bench3() {  # bench3 <name> <hyperfine args...> <command with DIR>
    local name=$1 cmd=${*: -1}
    local args=("${@:2:$#-2}")
    bench "$name" "${args[@]}" -n mount "${cmd//DIR/$m}" -n native "${cmd//DIR/$n}" -n floor "${cmd//DIR/$f}"
}

bench3 grep --warmup 2 --runs 10 "grep -r -l 'because directory' DIR >/dev/null"
bench3 cat --warmup 2 --runs 10 "cat DIR/*.md >/dev/null"
if [ -n "$cold" ]; then
    bench3 ls --runs 10 --prepare "$cold" "ls -l DIR >/dev/null"
else
    echo "    (not root: 'ls -l' runs warm)"
    bench3 ls --warmup 1 --runs 10 "ls -l DIR >/dev/null"
fi
bench3 stat --warmup 1 --runs 10 "perl -e 'stat(\$ARGV[0]) for 1..20000' DIR/4242.md"

python3 - "$work" <<'PY'
import json, sys
work = sys.argv[1]
rows = [("grep", "grep -r over all issues", 3.5), ("cat", "cat of all issue files", 2.5),
        ("ls", "first ls -l of the issue directory", None), ("stat", "stat of one file x20000", None)]
print(f"{'benchmark':38} {'mount':>10} {'native':>10} {'ratio':>7}  {'target':9} {'floor':>10} {'ratio':>7}")
for key, label, target in rows:
    r = {x["command"]: x for x in json.load(open(f"{work}/{key}.json"))["results"]}
    mt, nt, ft = r["mount"]["mean"], r["native"]["mean"], r["floor"]["mean"]
    goal = f"<= {target}x" if target else ("<= 0.5 s" if key == "ls" else "")
    print(f"{label:38} {mt*1000:8.1f}ms {nt*1000:8.1f}ms {mt/nt:6.2f}x  {goal:9} {ft*1000:8.1f}ms {ft/nt:6.2f}x")
print("floor: a do-nothing libfuse 2 filesystem with the same mount options over the same files")
PY
