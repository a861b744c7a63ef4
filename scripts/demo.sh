#!/usr/bin/env bash
# The main job on a fresh machine: installs the dependencies, builds ruvo,
# and serves a small set of SAMPLE issues (shipped in examples/sample-store)
# through a real FUSE mount and a project's .ruvo link, in a throwaway home
# directory. Your own ~/.ruvo is never touched and no network is used.
#
#   scripts/demo.sh           run the demo and stop the daemon at the end
#   scripts/demo.sh --keep    leave the daemon running to explore by hand
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD

keep=0
[ "${1:-}" = "--keep" ] && keep=1

scripts/install-deps.sh
cmake -S . -B build -G Ninja -DRUVO_TESTS=OFF >/dev/null
cmake --build build -j2 --target ruvo
ruvo=$repo/build/ruvo

demo=$(mktemp -d /tmp/ruvo-demo.XXXXXX)
export HOME=$demo/home RUVO_HOME=$demo/home/.ruvo
unset RUVO_SOCKET RUVO_MOUNT_PATH
project=$demo/src/hello-world
mkdir -p "$RUVO_HOME" "$project"
git init -q "$project"

# Configuration as `ruvo init` and `ruvo register` would leave it.
: > "$RUVO_HOME/config.yaml"
cat > "$RUVO_HOME/profiles.yaml" <<YAML
default_profile: default
profiles:
    default:
        provider: github
        github_user: octocat
YAML
cat > "$RUVO_HOME/projects.yaml" <<YAML
projects:
    hello-world:
        repository: octocat/hello-world
        realPath: $RUVO_HOME/.mnt/hello-world
        symlink: $project/.ruvo
        profiles:
            - default
order:
    - hello-world
YAML
mkdir -p "$RUVO_HOME/shadow"
cp -r examples/sample-store/. "$RUVO_HOME/shadow/"

stop_daemon() {
    "$ruvo" daemon stop >/dev/null 2>&1 || true
    wait "$daemon_pid" 2>/dev/null || true
    fusermount -u -z "$RUVO_HOME/.mnt" 2>/dev/null || true
    rm -rf "$demo"
}

"$ruvo" daemon start > "$demo/daemon.out" 2>&1 &
daemon_pid=$!
[ "$keep" -eq 1 ] || trap stop_daemon EXIT

for _ in $(seq 100); do
    [ -d "$project/.ruvo/github/issues/open" ] && break
    if ! kill -0 "$daemon_pid" 2>/dev/null; then
        echo "the daemon did not start:" >&2
        cat "$demo/daemon.out" "$RUVO_HOME/logs/daemon.log" >&2 2>/dev/null || true
        exit 1
    fi
    sleep 0.1
done

step() { printf '\n\033[1m$ %s\033[0m\n' "$*"; (cd "$project" && eval "$@"); }
echo
echo "These are SAMPLE issues shipped with ruvo (examples/sample-store), served"
echo "from a throwaway home at $demo. Live polling of GitHub comes with"
echo "'ruvo init' and credentials."
step "ls -l .ruvo .ruvo/github/issues/open .ruvo/github/issues/closed"
step "cat .ruvo/github/issues/open/1.md"
step "grep -rl 'config' .ruvo/"
step "head -c 300 .ruvo/github/issues/closed/.index.json; echo"
step "$ruvo daemon status"

if [ "$keep" -eq 1 ]; then
    cat <<EOF

The daemon keeps running (pid $daemon_pid). Explore with:
  export HOME=$HOME RUVO_HOME=$RUVO_HOME
  cd $project && ls .ruvo/github/issues/open
Stop it and clean up with:
  HOME=$HOME RUVO_HOME=$RUVO_HOME $ruvo daemon stop && rm -rf $demo
EOF
else
    step "$ruvo daemon stop"
fi
