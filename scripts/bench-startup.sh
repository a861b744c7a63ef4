#!/usr/bin/env bash
# Whole-process start-up cost of the short-lived commands, next to /bin/true.
#   scripts/bench-startup.sh [path/to/ruvo]
set -euo pipefail
cd "$(dirname "$0")/.."
ruvo=${1:-build/ruvo}
if [ ! -x "$ruvo" ]; then
    cmake -S . -B build -G Ninja >/dev/null && cmake --build build -j2 --target ruvo
fi
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
export HOME=$home RUVO_HOME=$home/.ruvo
mkdir -p "$RUVO_HOME"
# A normal home: the three files of a set-up user with one project.
cat > "$RUVO_HOME/config.yaml" <<YAML
cache_ttl: 5m0s
mount_path: $RUVO_HOME/.mnt
memory_limit: 2GB
log_level: info
log_max_size: 10MB
YAML
printf 'default_profile: default\nprofiles:\n    default:\n        provider: github\n        credentials:\n            auth_method: device_flow\n        github_user: octocat\n' > "$RUVO_HOME/profiles.yaml"
printf 'projects:\n    demo:\n        repository: octocat/hello\n        realPath: %s/.mnt/demo\n        symlink: /src/demo/.ruvo\n        profiles:\n            - default\norder:\n    - demo\n' "$RUVO_HOME" > "$RUVO_HOME/projects.yaml"

hyperfine -N --warmup 20 --runs 300 --export-json "$home/startup.json" \
    '/bin/true' "$ruvo version" "$ruvo config" >/dev/null
python3 - "$home/startup.json" <<'PY'
import json, sys
data = json.load(open(sys.argv[1]))
print(f"{'command':<40} {'median':>10} {'mean':>10} {'min':>10}")
for r in data["results"]:
    print(f"{r['command']:<40} {r['median']*1e3:>8.2f}ms {r['mean']*1e3:>8.2f}ms {r['min']*1e3:>8.2f}ms")
PY
