#!/usr/bin/env bash
# Configures and builds into build/ (RelWithDebInfo, Ninja).
#   build.sh             everything: the program, its manual page and the tests
#   build.sh --program   the program alone; a new build/ is configured without the
#                        tests (whose packages setup.sh installs only with --tests), one
#                        that has them keeps them
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$root/build

case ${1:-} in
  '')
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQVC_BUILD_TESTS=ON >/dev/null
    ninja -C "$build" -j2
    ;;
  --program)
    tests=()
    [[ -f "$build/CMakeCache.txt" ]] || tests=(-DQVC_BUILD_TESTS=OFF)
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${tests[@]}" >/dev/null
    ninja -C "$build" -j2 quorle-video-compress
    ;;
  *)
    echo "usage: build.sh [--program]" >&2
    exit 2
    ;;
esac
