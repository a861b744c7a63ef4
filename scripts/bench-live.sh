#!/usr/bin/env bash
# The live daemon against the sample GitHub server on 127.0.0.1 with a fixed
# latency added to every request: PROJECTS repositories of ISSUES issues each
# (every EVERY-th with COMMENTS comments, every fourth closed, all last
# updated in 2025).
#  - time from `ruvo daemon start` to every issue listed through the links,
#    requests sent by that first sync (charged against GitHub's hourly limit
#    and not) against the pages of issues and comments it must read, and
#    that time against requests x latency;
#  - the daemon's resident memory after the sync and at its peak, next to
#    the size of the item files;
#  - `grep -r` over a synced project while the others sync, next to the same
#    on the idle daemon;
#  - requests of one polling cycle once everything is stored: all projects
#    inactive, then one project active after an issue changed; charged and
#    not charged (304).
#
#   scripts/bench-live.sh [PROJECTS] [ISSUES] [LATENCY_MS] [COMMENTS] [EVERY]
#   scripts/bench-live.sh 1 50000 5 2 1     # one large repository
set -euo pipefail
cd "$(dirname "$0")/.."
projects=${1:-10}
per=${2:-1000}
latency=${3:-5}
comments=${4:-3}
every=${5:-3}
jobs=${RUVO_JOBS:-2}

cmake -S . -B build -G Ninja >/dev/null
cmake --build build -j "$jobs" --target ruvo sample-github >/dev/null
ruvo=$PWD/build/ruvo
server_bin=$PWD/build/tools/sample-github/sample-github

work=$(mktemp -d /tmp/ruvo-bench-live.XXXXXX)
export HOME=$work/home RUVO_HOME=$work/home/.ruvo
unset RUVO_SOCKET RUVO_MOUNT_PATH
mkdir -p "$RUVO_HOME"
token=gho_bench_token_for_the_sample_server
server_pid= daemon_pid=
cleanup() {
    if [ -n "$daemon_pid" ]; then
        "$ruvo" daemon stop >/dev/null 2>&1 || kill "$daemon_pid" 2>/dev/null || true
        wait "$daemon_pid" 2>/dev/null || true
    fi
    fusermount -u -z "$RUVO_HOME/.mnt" 2>/dev/null || true
    [ -n "$server_pid" ] && { kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; }
    rm -rf "$work"
}
trap cleanup EXIT
now_ms() { echo $(( $(date +%s%N) / 1000000 )); }

# --- seed: PROJECTS repositories of PER issues -----------------------------
awk -v projects="$projects" -v per="$per" -v token="$token" -v comments="$comments" -v every="$every" 'BEGIN {
    body = "Steps to reproduce: start the service with the default settings, open the settings page and " \
           "change the theme twice. Expected: the theme changes. Actual: the page reloads and the old " \
           "theme is back. Seen on version 1.4 and later; 1.3 is fine."
    printf "{\"tokens\": {\"%s\": \"octocat\"}, \"repos\": {", token
    for (p = 0; p < projects; p++) {
        printf "%s\"bench/repo%d\": {\"issues\": [", (p ? ", " : ""), p
        for (i = 1; i <= per; i++) {
            day = 1 + (i % 28); hour = i % 24; minute = int(i / 24) % 60
            t = sprintf("2025-%02d-%02dT%02d:%02d:00Z", 1 + (i % 12), day, hour, minute)
            printf "%s{\"number\": %d, \"title\": \"Issue %d of repo %d\", \"body\": \"%s\", \"state\": \"%s\", " \
                   "\"labels\": [\"bug\"], \"created_at\": \"%s\", \"updated_at\": \"%s\"", \
                   (i > 1 ? ", " : ""), i, i, p, body, (i % 4 == 0 ? "closed" : "open"), t, t
            if (comments > 0 && i % every == 0) {
                printf ", \"comments\": ["
                for (c = 0; c < comments; c++)
                    printf "%s{\"user\": \"bob\", \"body\": \"Same here (%d).\", \"created_at\": \"%s\"}", (c ? ", " : ""), c, t
                printf "]"
            }
            printf "}"
        }
        printf "]}"
    }
    printf "}}\n"
}' > "$work/seed.json"

"$server_bin" --port 0 --seed "$work/seed.json" --latency-ms "$latency" > "$work/server.out" 2>&1 &
server_pid=$!
url=
for _ in $(seq 200); do
    url=$(head -n 1 "$work/server.out" 2>/dev/null || true)
    [ -n "$url" ] && break
    sleep 0.05
done
case "$url" in http://127.0.0.1:*) ;; *) echo "sample server did not start" >&2; exit 1 ;; esac
export RUVO_GITHUB_API_URL=$url RUVO_GITHUB_URL=$url
port=${url##*:}
http() {  # METHOD PATH [BODY]: prints the answer body
    local body=${3:-}
    exec 3<>"/dev/tcp/127.0.0.1/$port"
    printf '%s %s HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: %d\r\nConnection: close\r\n\r\n%s' \
        "$1" "$2" "${#body}" "$body" >&3
    sed '1,/^\r$/d' <&3
    exec 3<&- 3>&-
}
# GitHub allows 5,000 requests an hour; the first sync here needs more.
http POST /_control/rate_limit '{"limit": 1000000, "remaining": 1000000}' >/dev/null
total_requests() { http GET /_control/counts | grep -o '"total": *[0-9]*' | grep -o '[0-9]*$'; }
charged_requests() { http GET /_control/counts | grep -o '"charged": *[0-9]*' | grep -o '[0-9]*$'; }
uncharged_requests() { http GET /_control/counts | grep -o '"not_charged": *[0-9]*' | grep -o '[0-9]*$'; }
route_requests() { http GET /_control/counts | grep -o "\"GET $1\": *[0-9]*" | grep -o '[0-9]*$' || echo 0; }

# --- home: a token profile, PROJECTS registered trees ----------------------
printf 'polling:\n    interval: 1h\n' > "$RUVO_HOME/config.yaml"
printf 'default_profile: default\nprofiles:\n    default:\n        provider: github\n        credentials:\n            auth_method: token\n            token: %s\n' \
    "$token" > "$RUVO_HOME/profiles.yaml"
chmod 600 "$RUVO_HOME/profiles.yaml"
{
    echo "projects:"
    for p in $(seq 0 $((projects - 1))); do
        mkdir -p "$work/src/p$p"
        printf '    p%d:\n        repository: bench/repo%d\n        realPath: %s/.mnt/p%d\n        symlink: %s/src/p%d/.ruvo\n        profiles:\n            - default\n' \
            "$p" "$p" "$RUVO_HOME" "$p" "$work" "$p"
    done
    echo "order:"
    for p in $(seq 0 $((projects - 1))); do echo "    - p$p"; done
} > "$RUVO_HOME/projects.yaml"

listed() {  # issues listed through project $1's link
    local n=0 d
    for d in open closed; do
        n=$((n + $(ls "$work/src/$1/.ruvo/github/issues/$d" 2>/dev/null | wc -l)))
    done
    echo "$n"
}
grep_ms() {  # the fastest of three `grep -r` over project p0
    local best=999999 s e i
    for i in 1 2 3; do
        s=$(date +%s%N)
        grep -rc 'theme is back' "$work/src/p0/.ruvo/" >/dev/null
        e=$(( ($(date +%s%N) - s) / 1000 ))
        [ "$e" -lt "$best" ] && best=$e
    done
    echo "$best"
}

# --- the first sync ----------------------------------------------------------
sync
start=$(now_ms)
"$ruvo" daemon start > "$work/daemon.out" 2>&1 &
daemon_pid=$!
until [ "$(listed p0)" -eq "$per" ]; do
    kill -0 "$daemon_pid" 2>/dev/null || { cat "$work/daemon.out" "$RUVO_HOME/logs/daemon.log"; exit 1; }
    sleep 0.02
done
first_project_ms=$(( $(now_ms) - start ))
grep_during=()
while :; do
    done_all=1
    for p in $(seq 1 $((projects - 1))); do
        [ "$(listed "p$p")" -eq "$per" ] || { done_all=0; break; }
    done
    [ "$done_all" -eq 1 ] && break
    grep_during+=("$(grep_ms)")
    kill -0 "$daemon_pid" 2>/dev/null || { cat "$work/daemon.out" "$RUVO_HOME/logs/daemon.log"; exit 1; }
done
sync_ms=$(( $(now_ms) - start ))
requests=$(total_requests)
sync_charged=$(charged_requests)
sync_uncharged=$(uncharged_requests)
pages=$(( projects * ((per + 99) / 100) ))
comment_pages=$(( comments > 0 ? projects * ((per / every * comments + 99) / 100) : 0 ))
before=$(( pages + projects * per + (comments > 0 ? projects * (per / every) : 0) ))
rss_kb=$(awk '/VmRSS/ {print $2}' "/proc/$daemon_pid/status")
hwm_kb=$(awk '/VmHWM/ {print $2}' "/proc/$daemon_pid/status")
item_bytes=$(find "$RUVO_HOME/shadow" -path '*/issues/*.json' -printf '%s\n' | awk '{s += $1} END {print s + 0}')
grep_idle=$(grep_ms)
during_sorted=$(printf '%s\n' "${grep_during[@]:-0}" | sort -n)
during_median=$(echo "$during_sorted" | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}')
readable=$(find -L "$work/src/"*/.ruvo/github/issues -name '*.md' -print0 | xargs -0 cat | grep -c '^number: ')

# --- idle cycles ---------------------------------------------------------------
# A shorter interval through a config reload: the new poller's first cycle
# runs at once and finds every project stored. A cycle takes well under a
# second and the next comes 3 s later, so the requests of the second after
# the first one are one cycle's.
one_cycle() {
    http POST /_control/counts/reset '{}' >/dev/null
    for _ in $(seq 200); do
        [ "$(total_requests)" -gt 0 ] && break
        sleep 0.05
    done
    sleep 1
}
printf 'polling:\n    interval: 3s\n' > "$RUVO_HOME/config.yaml"
one_cycle  # the first probes after the sync carry no entity tag yet
one_cycle
inactive_cycle=$(total_requests)
inactive_charged=$(charged_requests)
inactive_uncharged=$(uncharged_requests)
http POST /_control/issues/edit '{"repo": "bench/repo0", "number": 7, "title": "Issue 7, retitled"}' >/dev/null
one_cycle  # brings the change in
change_cycle=$(total_requests)
change_charged=$(charged_requests)
one_cycle  # settles on the new mark
one_cycle
active_cycle=$(total_requests)
active_charged=$(charged_requests)
active_uncharged=$(uncharged_requests)
active_lists=$(route_requests '/repos/{owner}/{repo}/issues')
active_gets=$(route_requests '/repos/{owner}/{repo}/issues/{number}')

"$ruvo" daemon stop >/dev/null
wait "$daemon_pid" || true
daemon_pid=

cat <<EOF
live daemon, $projects projects x $per issues, sample GitHub server with ${latency} ms per request
first project listed through its link     ${first_project_ms} ms
all $((projects * per)) issues listed through the links  ${sync_ms} ms  (files read afterwards: $readable)
requests of the first sync                $requests: $sync_charged charged, $sync_uncharged not  (pages of issues + of comments: $((pages + comment_pages)); one request per issue and per issue with comments: $before)
requests x latency                        $(( requests * latency )) ms  (sync time / that: $(awk -v a="$sync_ms" -v b="$((requests * latency))" 'BEGIN {printf "%.2f", a / b}'))
daemon resident memory after the sync     $(( rss_kb / 1024 )) MB, peak $(( hwm_kb / 1024 )) MB; item files $(( item_bytes / 1048576 )) MB (peak / (1.5 x item files + 30 MB): $(awk -v a="$hwm_kb" -v b="$item_bytes" 'BEGIN {printf "%.2f", a * 1024 / (1.5 * b + 30 * 1048576)}'))
grep -r over 1 synced project, idle       $(( grep_idle / 1000 )) ms
  the same while the others sync (median of ${#grep_during[@]})  $(( during_median / 1000 )) ms
requests of one cycle, all inactive       $inactive_cycle: $inactive_charged charged, $inactive_uncharged not  (one activity probe per project: $projects)
requests of the cycle after an issue changed  $change_cycle: $change_charged charged
requests of one cycle, one project active $active_cycle: $active_charged charged, $active_uncharged not  (list requests, probes included: $active_lists; issue requests: $active_gets)
EOF
