#!/usr/bin/env bash
# The naming check: clang-tidy's readability-identifier-naming with the
# repository's .clang-tidy, over a clang compile database.
#
#   scripts/check-names.sh BUILD_DIR [BASE]   files changed since BASE
#                                             (default HEAD~1)
#   scripts/check-names.sh BUILD_DIR --all    every file
#
# A changed header is checked through the source file of the same name (and
# through every file that includes it, when --all).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:?usage: scripts/check-names.sh BUILD_DIR [BASE|--all]}
base=${2:-HEAD~1}
jobs=${RUVO_JOBS:-2}
tidy=$(command -v clang-tidy-19 || command -v clang-tidy-18 || command -v clang-tidy-17 || command -v clang-tidy-16 || true)
[ -n "$tidy" ] || { echo "check-names: clang-tidy 16 or newer is not installed" >&2; exit 1; }
[ -f "$build/compile_commands.json" ] || { echo "check-names: no compile database in $build" >&2; exit 1; }

# Every source file the database compiles, relative to the repository.
mapfile -t known < <(python3 -c '
import json, os, sys
root = os.getcwd() + "/"
for e in json.load(open(sys.argv[1])):
    f = os.path.normpath(os.path.join(e["directory"], e["file"]))
    rel = f[len(root):] if f.startswith(root) else ""
    if rel.split("/")[0] in ("src", "tests", "tools", "fuzz", "bench"): print(rel)
' "$build/compile_commands.json" | sort -u)

files=()
if [ "$base" = "--all" ]; then
    files=("${known[@]}")
else
    if ! git rev-parse -q --verify "$base^{commit}" >/dev/null; then
        echo "check-names: no commit $base; nothing to compare with" >&2
        exit 0
    fi
    declare -A wanted=()
    while IFS= read -r f; do
        case "$f" in
            *.cpp) wanted["$f"]=1 ;;
            *.hpp) wanted["${f%.hpp}.cpp"]=1 ;;
        esac
    done < <(git diff --name-only --diff-filter=ACMR "$base" -- src tests tools fuzz bench)
    for f in "${known[@]}"; do
        [ -n "${wanted[$f]:-}" ] && files+=("$f")
    done
fi
if [ "${#files[@]}" -eq 0 ]; then
    echo "check-names: no source file to check"
    exit 0
fi
echo "check-names: ${#files[@]} files"
out=$(printf '%s\n' "${files[@]}" |
    xargs -P "$jobs" -n 4 "$tidy" -p "$build" --quiet --extra-arg=-Wno-everything 2>/dev/null || true)
# Naming findings, and files clang could not parse (a parse error hides names).
found=$(grep -E '\[(readability-identifier-naming|clang-diagnostic-error)' <<<"$out" | sort -u || true)
if [ -n "$found" ]; then
    echo "$found" >&2
    echo "check-names: the names above break CONTRIBUTING.md's rules" >&2
    exit 1
fi
echo "check-names: clean"
