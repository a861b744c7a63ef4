#!/usr/bin/env bash
# Mount benchmark: COUNT generated issues of realistic size (lengths spread as
# in real repositories, 8 KB of Markdown on average, two thirds open) served
# by a running daemon through a registered tree's .ruvo link, compared in one
# run with the same rendered files (the hidden .index.json files included)
#  - behind a pass-through libfuse 2 filesystem that only preads them from
#    disk, mounted with the daemon's mount options (the floor: FUSE's own
#    cost; bench/passthrough_fs.cpp), and
#  - in an ordinary directory on the same disk (native).
# Prints median times of interleaved runs, the ratios to the floor and to
# native (measured in the same run), the CPU time each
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
# An index file the mount fails to serve is left out of the workloads.
idx=""
for file in issues/.index.json issues/open/.index.json issues/closed/.index.json; do
    if cp "$m/$file" "$native/widgets/github/$file" 2>"$work/cp.err"; then
        idx="$idx DIR/$file"
    else
        echo "!!! $file: $(cat "$work/cp.err"); left out of the workloads"
    fi
done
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
cmd[find]="find DIR/issues -name '*.md' >$work/find.out"
label[find]="find -name over issues/"
names+=(find)
# ripgrep, when installed (the ripgrep package), given the index files by
# name as grep is.
if command -v rg >/dev/null; then
    cmd[rg]="rg -n --no-config 'token refresh' DIR/issues IDX >$work/rg.out || [ \$? = 1 ]"
    label[rg]="rg over issues/ (.md + .index.json)"
    names+=(rg)
fi
if [ -n "$cold" ]; then
    prep[ls_cold]=$cold
else
    label[ls_cold]="ls -l of closed/ (warm: not root)"
fi

expand() {  # expand <command> <dir> <index files or empty>
    local c=${1//IDX/$3}
    echo "${c//DIR/$2}"
}

# Each round runs every workload on the three trees in turn (rotating which
# goes first), so load from elsewhere on the machine touches all of them
# alike; medians and their ratios are printed.
plan=$work/plan.json
{
    printf '{"runs": %d, "pids": {"ruvo": %d, "floor": %d}, "workloads": [' "$runs" "$daemon_pid" "$floor_pid"
    sep=""
    for name in "${names[@]}"; do
        printf '%s{"name": "%s", "label": "%s", "prepare": "%s", "cmd": {"ruvo": "%s", "floor": "%s", "native": "%s"}}' \
            "$sep" "$name" "${label[$name]}" "${prep[$name]:-}" \
            "$(expand "${cmd[$name]}" "$m" "${idx//DIR/$m}" | sed 's/["\\]/\\&/g')" \
            "$(expand "${cmd[$name]}" "$f" "${idx//DIR/$f}" | sed 's/["\\]/\\&/g')" \
            "$(expand "${cmd[$name]}" "$n" "" | sed 's/["\\]/\\&/g')"
        sep=", "
    done
    printf ']}\n'
} >"$plan"
python3 - "$plan" <<'PY'
import json, os, statistics, subprocess, sys, time
plan = json.load(open(sys.argv[1]))
tick = os.sysconf("SC_CLK_TCK")
trees = ["ruvo", "floor", "native"]

def cpu(pid):
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / tick

def timed(command):
    start = time.perf_counter()
    subprocess.run(["bash", "-c", command], check=True)
    return time.perf_counter() - start

print(f"{'workload':42} {'ruvo':>9} {'floor':>9} {'ratio':>6} {'native':>9} {'ratio':>6}   cpu/run: ruvo  floor")
for w in plan["workloads"]:
    times = {t: [] for t in trees}
    cpus = {t: 0.0 for t in plan["pids"]}
    if not w["prepare"]:
        for t in trees:
            timed(w["cmd"][t])
    for i in range(plan["runs"]):
        for t in trees[i % 3:] + trees[:i % 3]:
            if w["prepare"]:
                subprocess.run(["bash", "-c", w["prepare"]], check=True)
            pid = plan["pids"].get(t)
            before = cpu(pid) if pid else 0
            times[t].append(timed(w["cmd"][t]))
            if pid:
                cpus[t] += cpu(pid) - before
    med = {t: statistics.median(times[t]) for t in trees}
    runs = plan["runs"]
    print(f"{w['label']:42} {med['ruvo']*1000:7.1f}ms {med['floor']*1000:7.1f}ms {med['ruvo']/med['floor']:5.2f}x "
          f"{med['native']*1000:7.1f}ms {med['ruvo']/med['native']:5.2f}x   "
          f"{cpus['ruvo']/runs*1000:11.0f}ms {cpus['floor']/runs*1000:4.0f}ms")
print(f"(medians of {plan['runs']} interleaved runs; cpu/run: the server's own CPU time per run)")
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
