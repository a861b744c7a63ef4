#!/usr/bin/env bash
# Installs every Debian package ruvo needs to build, test and run.
# Non-interactive and idempotent: packages already present are skipped.
set -euo pipefail

packages=(
    # toolchain
    build-essential cmake ninja-build pkg-config git clang libclang-rt-dev ccache
    # fuzzing (scripts/fuzz.sh), the thread-safety check and the naming check
    # (scripts/test.sh): libstdc++'s std::expected needs clang 16
    clang-16 libclang-rt-16-dev clang-tidy-16
    # libraries
    nlohmann-json3-dev libyaml-cpp-dev libfmt-dev
    libfuse-dev fuse
    libcurl4-openssl-dev libssl-dev libarchive-dev libsecret-1-dev
    # tests and benchmarks
    libgtest-dev libgmock-dev googletest libbenchmark-dev libcpp-httplib-dev
    hyperfine procps
    # service tests: systemd-analyze checks the user unit ruvo writes
    systemd
    # keyring token store tests: a private session bus, a Secret Service and a client to inspect it
    dbus gnome-keyring libsecret-tools
)

missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
        missing+=("$p")
    fi
done

if [ "${#missing[@]}" -eq 0 ]; then
    exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
