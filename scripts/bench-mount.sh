#!/usr/bin/env bash
# Mount benchmark: COUNT generated issues of realistic size (lengths spread as
# in real repositories, 8 KB of Markdown on average, two thirds open) served
# by a running daemon through a registered tree's .ruvo link, compared in one
# run with the same rendered files (the hidden .index.json files included)
#  - behind a pass-through libfuse 2 filesystem that only preads them from
#    disk, mounted with the daemon's mount options (the floor: FUSE's own
#    cost; bench/passthrough_fs.cpp), and
#  - in an ordinary directory on the same disk (native).
# Prints mean times, the ratios to the floor and to native, the CPU time each
# server spent per run, the FUSE requests each workload makes per operation
# (kernel tracepoints, when perf can read them), a digest of every served
# byte, and the daemon's resident memory after the run next to the raw item
# files.
#
#   scripts/bench-mount.sh [COUNT] [RUNS]    (default 10000 issues, 10 runs;
#                                             root for the cold "ls -l", which
#                                             drops the kernel's dentry and
#                                             inode caches)
set -euo pipefail
cd "$(dirname "$0")/.."

count=${1:-10000}
runs=${2:-10}
jobs=${RUVO_JOBS:-2}
build=build-bench

command -v hyperfine >/dev/null || { echo "hyperfine is missing (scripts/install-deps.sh)" >&2; exit 1; }
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DRUVO_TESTS=OFF -DRUVO_BENCH=ON >/dev/null
cmake --build "$build" -j "$jobs" --target ruvo ruvo-gen-store ruvo_bench_passthrough >/dev/null
ruvo=$PWD/$build/ruvo

work=$(mktemp -d "${TMPDIR:-/tmp}/ruvo-bench-mount.XXXXXX")
export HOME=$work/home RUVO_HOME=$work/home/.ruvo
unset RUVO_SOCKET RUVO_MOUNT_PATH
mkdir -p "$RUVO_HOME" "$work/src/widgets"
floor=$work/floor
native=$work/native
daemon_pid=""
floor_pid=""
cleanup() {
    if [ -n "$daemon_pid" ]; then
        "$ruvo" daemon stop >/dev/null 2>&1 || kill -TERM "$daemon_pid" 2>/dev/null || true
        wait "$daemon_pid" 2>/dev/null || true
    fi
    if [ -n "$floor_pid" ]; then
        kill -TERM "$floor_pid" 2>/dev/null || true
        wait "$floor_pid" 2>/dev/null || true
    fi
    for d in "$RUVO_HOME/.mnt" "$floor"; do
        if grep -qF " $d " /proc/self/mountinfo; then fusermount -u "$d" 2>/dev/null || umount -l "$d" || true; fi
    done
    rm -rf "$work"
}
trap cleanup EXIT

# One project with the default profile; its working tree gets the .ruvo link.
: >"$RUVO_HOME/config.yaml"
printf 'default_profile: default\nprofiles:\n    default:\n        provider: github\n' >"$RUVO_HOME/profiles.yaml"
printf 'projects:\n    widgets:\n        repository: acme/widgets\n        realPath: %s/.mnt/widgets\n        symlink: %s/src/widgets/.ruvo\n        profiles:\n            - default\n' \
    "$RUVO_HOME" "$work" >"$RUVO_HOME/projects.yaml"
git init -q "$work/src/widgets"
"$build/bench/ruvo-gen-store" --spread "$RUVO_HOME/shadow" "$count" acme/widgets >/dev/null
raw=$(find "$RUVO_HOME/shadow" -path '*/issues/*.json' -printf '%s\n' | awk '{s+=$1} END {print s}')

"$ruvo" daemon start >"$work/daemon.out" 2>&1 &
daemon_pid=$!
m=$work/src/widgets/.ruvo/github
until [ -d "$m/issues/open" ] && ls "$m/issues/open" >/dev/null 2>&1; do
    kill -0 "$daemon_pid" 2>/dev/null || { cat "$work/daemon.out"; exit 1; }
    sleep 0.05
done

# The floor serves exactly the bytes the mount serves.
mkdir -p "$native/widgets/github"
cp -r "$m/issues" "$native/widgets/github/"
for idx in issues/.index.json issues/open/.index.json issues/closed/.index.json; do cp "$m/$idx" "$native/widgets/github/$idx"; done
"$build/bench/ruvo_bench_passthrough" --source "$native" --mount "$floor" >"$work/floor.out" 2>&1 &
floor_pid=$!
for _ in $(seq 1 600); do
    grep -q ready "$work/floor.out" 2>/dev/null && break
    kill -0 "$floor_pid" 2>/dev/null || { cat "$work/floor.out"; exit 1; }
    sleep 0.05
done
f=$floor/widgets/github
n=$native/widgets/github

open_count=$(ls "$n/issues/open" | grep -c '\.md$')
closed_count=$(ls "$n/issues/closed" | grep -c '\.md$')
md_bytes=$(find "$n/issues" -name '*.md' -printf '%s\n' | awk '{s+=$1} END {print s}')
index_bytes=$(find "$n/issues" -name '.index.json' -printf '%s\n' | awk '{s+=$1} END {print s}')
echo "==> $count issues ($open_count open, $closed_count closed): $((md_bytes / count)) bytes of Markdown per issue" \
    "on average, $((md_bytes / 1048576)) MB of Markdown, $((index_bytes / 1048576)) MB of .index.json," \
    "$((raw / 1048576)) MB of item files"
echo "    served bytes: $(cd "$n" && find issues -type f | LC_ALL=C sort | xargs cat | sha256sum | cut -c1-16)"

cold=""
if [ -w /proc/sys/vm/drop_caches ]; then cold="sync; echo 2 > /proc/sys/vm/drop_caches"; fi

# Workloads; DIR is the provider directory, IDX the hidden index files
# (listings do not show them, so grep -r is given them by name).
idx='DIR/issues/.index.json DIR/issues/open/.index.json DIR/issues/closed/.index.json'
declare -A cmd label prep
names=(grep cat ls_cold ls_warm)
cmd[grep]="grep -r -n 'token refresh' DIR/issues IDX >$work/grep.out"
label[grep]="grep -r over issues/ (.md + .index.json)"
cmd[cat]="printf '%s\0' DIR/issues/open/*.md DIR/issues/closed/*.md | xargs -0 cat >/dev/null"
label[cat]="cat of every issue file"
cmd[ls_cold]="ls -l DIR/issues/closed >/dev/null"
label[ls_cold]="first ls -l of closed/ ($closed_count)"
cmd[ls_warm]="ls -l DIR/issues/open >/dev/null"
label[ls_warm]="repeat ls -l of open/ ($open_count)"
if [ -n "$cold" ]; then
    prep[ls_cold]=$cold
else
    label[ls_cold]="ls -l of closed/ (warm: not root)"
fi

expand() {  # expand <command> <dir> <index files or empty>
    local c=${1//IDX/$3}
    echo "${c//DIR/$2}"
}

cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
declare -A dcpu fcpu
for name in "${names[@]}"; do
    args=(--shell=bash --style basic --export-json "$work/$name.json" --runs "$runs")
    if [ -n "${prep[$name]:-}" ]; then args+=(--prepare "${prep[$name]}"); else args+=(--warmup 1); fi
    d0=$(cpu_ticks "$daemon_pid")
    f0=$(cpu_ticks "$floor_pid")
    hyperfine "${args[@]}" \
        -n ruvo "$(expand "${cmd[$name]}" "$m" "${idx//DIR/$m}")" \
        -n floor "$(expand "${cmd[$name]}" "$f" "${idx//DIR/$f}")" \
        -n native "$(expand "${cmd[$name]}" "$n" "")" >"$work/$name.txt" 2>&1 || { cat "$work/$name.txt"; exit 1; }
    warm=1
    [ -n "${prep[$name]:-}" ] && warm=0
    total=$((runs + warm))
    dcpu[$name]=$(( ($(cpu_ticks "$daemon_pid") - d0) * 1000 / $(getconf CLK_TCK) / total ))
    fcpu[$name]=$(( ($(cpu_ticks "$floor_pid") - f0) * 1000 / $(getconf CLK_TCK) / total ))
done

for name in "${names[@]}"; do echo "${dcpu[$name]} ${fcpu[$name]}" >"$work/$name.cpu"; done
python3 - "$work" "${names[@]}" <<PY
import json, sys
work, names = sys.argv[1], sys.argv[2:]
labels = {$(for k in "${names[@]}"; do printf '"%s": "%s", ' "$k" "${label[$k]}"; done)}
print(f"{'workload':42} {'ruvo':>9} {'floor':>9} {'ratio':>6} {'native':>9} {'ratio':>6}   {'cpu/run: ruvo':>13} {'floor':>6}")
for key in names:
    r = {x["command"]: x for x in json.load(open(f"{work}/{key}.json"))["results"]}
    rt, ft, nt = r["ruvo"]["mean"], r["floor"]["mean"], r["native"]["mean"]
    dc, fc = open(f"{work}/{key}.cpu").read().split()
    print(f"{labels[key]:42} {rt*1000:7.1f}ms {ft*1000:7.1f}ms {rt/ft:5.2f}x {nt*1000:7.1f}ms {rt/nt:5.2f}x   {dc:>11}ms {fc:>4}ms")
PY

# FUSE requests per operation, one pass of each workload, counted by the
# kernel's fuse_request_send tracepoint for each mount's connection.
if perf stat -e fuse:fuse_request_send true >/dev/null 2>&1; then
    mdev=$(stat -L -c %d "$m")
    fdev=$(stat -c %d "$f")
    echo "FUSE requests per operation (one pass; ruvo / floor):"
    for name in "${names[@]}"; do
        [ -n "${prep[$name]:-}" ] && bash -c "${prep[$name]}"
        perf record -q -e fuse:fuse_request_send -a -o "$work/$name.perf" -- bash -c \
            "$(expand "${cmd[$name]}" "$m" "${idx//DIR/$m}"); $(expand "${cmd[$name]}" "$f" "${idx//DIR/$f}")" \
            >/dev/null 2>&1
        perf script -i "$work/$name.perf" -F trace 2>/dev/null | awk -v m="$mdev" -v f="$fdev" -v name="$name" '
            { for (i = 1; i <= NF; i++) { if ($i == "connection") c = $(i+1); if ($i ~ /^\(FUSE_/) op = substr($i, 7, length($i) - 7) }
              if (c == m) rc[op]++; else if (c == f) fc[op]++; all[op] = 1 }
            END { line = sprintf("  %-8s", name); for (op in all) line = line sprintf(" %s %d/%d", op, rc[op], fc[op]); print line }'
    done
fi

rss=$(awk '/VmRSS/ {print $2}' "/proc/$daemon_pid/status")
hwm=$(awk '/VmHWM/ {print $2}' "/proc/$daemon_pid/status")
echo "daemon resident memory after the run: $((rss / 1024)) MB (peak $((hwm / 1024)) MB);" \
    "raw item files $((raw / 1048576)) MB; target <= 1.5 x raw + 30 MB = $(( (raw * 3 / 2) / 1048576 + 30 )) MB"
"$ruvo" daemon status | grep -i cache || true
