#!/usr/bin/env bash
# Installs from Debian's packages whatever is missing. Quick and silent when everything
# is installed.
#   setup.sh           what building the program and running it need
#   setup.sh --tests   that, and what the tests, the sanitizer and fuzz builds, and
#                      making and checking the Debian package need
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config
  libavformat-dev libavcodec-dev libavfilter-dev libswscale-dev libswresample-dev libavutil-dev
  libseccomp-dev  # the confinement's system-call filter
  libdrm-dev  # the hardware encoders: the name of a render node's driver
  ffmpeg  # makes the sample and the test fixtures, and judges the outputs (ffprobe)
)
test_packages=(
  libgtest-dev
  python3 man-db groff-base  # the tests of the manual page
  dpkg-dev file  # the Debian package: dpkg-shlibdeps finds its dependencies
  devscripts lintian  # the checks of the package and its hardened binary (hardening-check, lintian)
  parallel  # runs the folder example
  strace  # shows in which order a job opens a device and confines itself
  clang libclang-rt-14-dev  # the fuzz target (libFuzzer) and the sanitizer runtimes
)

case ${1:-} in
  '') ;;
  --tests) packages+=("${test_packages[@]}") ;;
  *)
    echo "usage: setup.sh [--tests]" >&2
    exit 2
    ;;
esac

missing=()
for package in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$package")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

if [[ $(id -u) -eq 0 ]]; then
  as_root=()
elif command -v sudo >/dev/null; then
  as_root=(sudo)
else
  echo "setup: missing packages (${missing[*]}) and neither root nor sudo to install them" >&2
  exit 1
fi

echo "setup: installing ${missing[*]}"
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -q </dev/null
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive \
  apt-get install -y -q --no-install-recommends "${missing[@]}" </dev/null
