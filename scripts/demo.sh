#!/usr/bin/env bash
# The main job on a fresh machine: installs dependencies, builds ruvo and
# shows it working in a throwaway home directory (your ~/.ruvo is untouched).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake -S . -B build -G Ninja -DRUVO_TESTS=OFF >/dev/null
cmake --build build -j2 --target ruvo
ruvo=$PWD/build/ruvo

demo_home=$(mktemp -d /tmp/ruvo-demo.XXXXXX)
trap 'rm -rf "$demo_home"' EXIT
export HOME=$demo_home RUVO_HOME=$demo_home/.ruvo
unset RUVO_SOCKET RUVO_MOUNT_PATH
mkdir -p "$RUVO_HOME"
: > "$RUVO_HOME/config.yaml"
: > "$RUVO_HOME/profiles.yaml"
: > "$RUVO_HOME/projects.yaml"

step() { printf '\n\033[1m$ %s\033[0m\n' "$*"; "$@"; }
step "$ruvo" version
step "$ruvo" config
step "$ruvo" config memory_limit=512MB
step "$ruvo" config --json
echo
echo "Sample home: $RUVO_HOME (removed on exit)."
