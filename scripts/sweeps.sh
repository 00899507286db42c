#!/usr/bin/env bash
# Sets up, builds, then runs the sweeps labelled sweep, tests that loop over many
# generated files and that scripts/test.sh leaves out: the timing fuzz's fixed cases, its
# seeds and its check of its own judge, and signals sent at every moment around the
# creation of the output. Each sweep runs once in CI: these here, on the plain build;
# those labelled sweep-address (a source with flipped bits), whose point is memory
# safety, in the AddressSanitizer run (scripts/sanitize.sh address).
#
#   sweeps.sh          in build/, set up and built first
#   sweeps.sh DIR      in a build folder already made, as it is
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

if [[ $# -gt 0 ]]; then
  build=$1
else
  "$root/scripts/setup.sh" --tests
  "$root/scripts/build.sh"
  build=$root/build
fi
ctest --no-tests=error --test-dir "$build" --output-on-failure -j2 -L '^sweep$'
