#!/usr/bin/env bash
# Sets up, builds, then runs every test but the sweeps (labels sweep and sweep-address),
# the tests that loop over many generated files; scripts/sweeps.sh runs those.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

"$root/scripts/setup.sh" --tests
"$root/scripts/build.sh"
ctest --no-tests=error --test-dir "$root/build" --output-on-failure -j2 -LE '^sweep'
