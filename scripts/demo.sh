#!/usr/bin/env bash
# The main job on a fresh machine: installs the dependencies, builds ruvo and
# the sample GitHub server, and runs the real thing against that server on
# 127.0.0.1: a throwaway home with a `token` profile and a registered git
# working tree, the daemon polling the sample repository, its issues appearing
# through the tree's .ruvo link, an issue edited on the server and the file
# changing after `ruvo project refresh`, then a clean stop. Your own ~/.ruvo
# is never touched and no host but 127.0.0.1 is contacted.
#
#   scripts/demo.sh           run the demo and stop everything at the end
#   scripts/demo.sh --keep    leave the daemon and the server running to explore
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD

keep=0
[ "${1:-}" = "--keep" ] && keep=1

scripts/install-deps.sh
cmake -S . -B build -G Ninja >/dev/null
cmake --build build -j2 --target ruvo sample-github
ruvo=$repo/build/ruvo
server_bin=$repo/build/tools/sample-github/sample-github

demo=$(mktemp -d /tmp/ruvo-demo.XXXXXX)
export HOME=$demo/home RUVO_HOME=$demo/home/.ruvo
unset RUVO_SOCKET RUVO_MOUNT_PATH RUVO_OAUTH_CLIENT_ID
token=gho_demo_token_for_the_sample_server_only
owner=octo repo_name=hello-world
project=$demo/src/$repo_name
mkdir -p "$RUVO_HOME" "$project"

server_pid= daemon_pid=
cleanup() {
    if [ -n "$daemon_pid" ] && kill -0 "$daemon_pid" 2>/dev/null; then
        "$ruvo" daemon stop >/dev/null 2>&1 || kill "$daemon_pid" 2>/dev/null || true
        wait "$daemon_pid" 2>/dev/null || true
    fi
    if mountpoint -q "$RUVO_HOME/.mnt" 2>/dev/null; then fusermount -u -z "$RUVO_HOME/.mnt" 2>/dev/null || true; fi
    if [ -n "$server_pid" ]; then
        kill "$server_pid" 2>/dev/null || true
        wait "$server_pid" 2>/dev/null || true
    fi
    rm -rf "$demo"
}
[ "$keep" -eq 1 ] || trap cleanup EXIT
fail() {
    echo "demo: $*" >&2
    for f in "$demo/daemon.out" "$RUVO_HOME/logs/daemon.log" "$demo/server.err"; do
        [ -s "$f" ] && { echo "--- $f" >&2; tail -n 30 "$f" >&2; }
    done
    exit 1
}

# --- the sample GitHub server, seeded with a small repository ------------
cat > "$demo/seed.json" <<JSON
{
  "tokens": {"$token": "octocat"},
  "repos": {
    "$owner/$repo_name": {
      "issues": [
        {"number": 1, "title": "Crash on start with an empty config", "state": "open", "user": "alice",
         "labels": ["bug"], "assignees": ["bob"], "milestone": "v1.2",
         "body": "Starting the app with an empty config.yaml crashes at once.\n\nSteps:\n1. touch config.yaml\n2. run the app",
         "created_at": "2026-03-01T09:00:00Z", "updated_at": "2026-03-02T10:00:00Z",
         "comments": [{"user": "bob", "body": "Reproduced on main.", "created_at": "2026-03-02T10:00:00Z"}]},
        {"number": 2, "title": "Add a dark theme", "state": "open", "user": "carol", "labels": ["enhancement"],
         "body": "Please add a dark theme to the settings page.",
         "created_at": "2026-03-03T09:00:00Z"},
        {"number": 3, "title": "Typo in the README", "state": "closed", "user": "dave", "labels": ["docs"],
         "body": "\"recieve\" should be \"receive\".",
         "created_at": "2026-02-20T09:00:00Z", "updated_at": "2026-02-21T09:00:00Z"},
        {"number": 4, "title": "Fix the typo in the README", "pull_request": true, "state": "closed",
         "user": "dave", "created_at": "2026-02-21T08:00:00Z"},
        {"number": 5, "title": "Config reload loses the log level", "state": "open", "user": "erin",
         "labels": ["bug", "config"], "body": "After editing config.yaml the log level falls back to info.",
         "created_at": "2026-03-04T09:00:00Z",
         "comments": [{"user": "alice", "body": "Seen it too.", "created_at": "2026-03-04T12:00:00Z"},
                      {"user": "erin", "body": "Happens with YAML anchors only.", "created_at": "2026-03-05T08:00:00Z"}]}
      ]
    }
  }
}
JSON
"$server_bin" --port 0 --seed "$demo/seed.json" > "$demo/server.out" 2> "$demo/server.err" &
server_pid=$!
url=
for _ in $(seq 100); do
    url=$(head -n 1 "$demo/server.out" 2>/dev/null || true)
    [ -n "$url" ] && break
    kill -0 "$server_pid" 2>/dev/null || fail "the sample GitHub server did not start"
    sleep 0.05
done
case "$url" in
    http://127.0.0.1:*) ;;
    *) fail "the sample GitHub server gave no 127.0.0.1 address: '$url'" ;;
esac
export RUVO_GITHUB_API_URL=$url RUVO_GITHUB_URL=$url
port=${url##*:}
# POST /_control/<path> with a JSON body to the sample server (bash's own
# TCP redirection: no HTTP client needed).
control() {
    local status
    exec 3<>"/dev/tcp/127.0.0.1/$port"
    printf 'POST /_control/%s HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: %d\r\nConnection: close\r\n\r\n%s' \
        "$1" "${#2}" "$2" >&3
    read -r _ status _ <&3 || true
    exec 3<&- 3>&-
    [ "$status" = 200 ] || fail "the sample server refused /_control/$1 (status ${status:-none})"
}

# --- a throwaway home: a token profile and a registered working tree -----
cat > "$RUVO_HOME/config.yaml" <<YAML
polling:
    interval: 1m
YAML
cat > "$RUVO_HOME/profiles.yaml" <<YAML
default_profile: default
profiles:
    default:
        provider: github
        credentials:
            auth_method: token
            token: $token
        github_user: octocat
YAML
chmod 600 "$RUVO_HOME/profiles.yaml"
: > "$RUVO_HOME/projects.yaml"  # as `ruvo init` leaves it
git init -q "$project"
git -C "$project" remote add origin "https://github.com/$owner/$repo_name.git"  # a name only: never fetched
(cd "$project" && printf 'n\n' | "$ruvo" register >/dev/null) || fail "ruvo register failed"

step() { printf '\n\033[1m$ %s\033[0m\n' "$*"; (cd "$project" && eval "$@"); }
# Waits until `ls <dir>` lists <name> (a directory listing, not a lookup,
# which the kernel would remember as missing for a while).
wait_listed() {
    for _ in $(seq 200); do
        ls "$1" 2>/dev/null | grep -qx "$2" && return 0
        kill -0 "$daemon_pid" 2>/dev/null || fail "the daemon stopped"
        sleep 0.05
    done
    fail "$2 did not appear in $1"
}

# --- the daemon polls the sample server ----------------------------------
"$ruvo" daemon start > "$demo/daemon.out" 2>&1 &
daemon_pid=$!
wait_listed "$project/.ruvo/github/issues/open" 5.md

echo
echo "The daemon polled the sample repository $owner/$repo_name on $url"
echo "(a stand-in for GitHub on 127.0.0.1) from the throwaway home $HOME."
step "ls -l .ruvo"
step "ls .ruvo/github/issues/open .ruvo/github/issues/closed"
step "cat .ruvo/github/issues/open/1.md"
step "grep -rl 'config' .ruvo/"
step "head -c 400 .ruvo/github/issues/.index.json; echo"

# --- an issue changes on the server; a refresh brings it in --------------
echo
echo "Now issue 1 is retitled and commented on, and issue 2 is closed, on the server..."
control issues/edit "{\"repo\": \"$owner/$repo_name\", \"number\": 1, \"title\": \"Crash on start with an empty or missing config\"}"
control comments/add "{\"repo\": \"$owner/$repo_name\", \"number\": 1, \"user\": \"alice\", \"body\": \"Fixed by treating a missing file as empty.\"}"
control issues/close "{\"repo\": \"$owner/$repo_name\", \"number\": 2}"
step "$ruvo project refresh $repo_name"
wait_listed "$project/.ruvo/github/issues/closed" 2.md
step "head -n 3 .ruvo/github/issues/open/1.md"
step "tail -n 4 .ruvo/github/issues/open/1.md"
step "ls .ruvo/github/issues/open .ruvo/github/issues/closed"
step "$ruvo daemon status"

if [ "$keep" -eq 1 ]; then
    cat <<EOF

The daemon (pid $daemon_pid) and the sample server (pid $server_pid, $url) keep running.
Explore with:
  export HOME=$HOME RUVO_HOME=$RUVO_HOME RUVO_GITHUB_API_URL=$url RUVO_GITHUB_URL=$url
  cd $project && ls .ruvo/github/issues/open
Stop them and clean up with:
  HOME=$HOME RUVO_HOME=$RUVO_HOME $ruvo daemon stop; kill $server_pid; rm -rf $demo
EOF
else
    step "$ruvo daemon stop"
    wait "$daemon_pid" || fail "the daemon ended with an error"
    daemon_pid=
    mountpoint -q "$RUVO_HOME/.mnt" && fail "the mount was left behind"
    echo
    echo "Stopped cleanly; the throwaway home is removed."
fi
