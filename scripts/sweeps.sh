#!/usr/bin/env bash
# Sets up, builds, then runs the sweeps (labels sweep and sweep-address), the tests that
# loop over many generated files and that scripts/test.sh leaves out: the timing fuzz's
# fixed cases, its seeds and its check of its own judge, signals sent at every moment around the creation
# of the output, a source with flipped bits. They run once, here on the plain build; the
# AddressSanitizer run (scripts/sanitize.sh) repeats those labelled sweep-address, whose
# point is memory safety.
#
#   sweeps.sh          in build/, set up and built first
#   sweeps.sh DIR      in a build folder already made, as it is
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

if [[ $# -gt 0 ]]; then
  build=$1
else
  "$root/scripts/setup.sh"
  "$root/scripts/build.sh"
  build=$root/build
fi
ctest --no-tests=error --test-dir "$build" --output-on-failure -j2 -L '^sweep'
