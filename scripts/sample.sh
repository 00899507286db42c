#!/usr/bin/env bash
# Sets up and builds the program alone, makes a short sample video with sound and
# compresses it, showing every line the tool prints and its exit status. The sample and
# its compressed copy stay in sample/ (git-ignored); the next run replaces them.
# Usage: sample.sh [profile]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
profile=${1:-camera-balanced}

"$root/scripts/setup.sh"
"$root/scripts/build.sh" --program

kept=$root/sample
source_file=$kept/sample.mp4
output=$kept/compressed.mp4
mkdir -p "$kept"
rm -f "$source_file" "$output"
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT

echo "making a 5 s 1280x720 30 fps sample with sound"
ffmpeg -nostdin -hide_banner -loglevel error \
  -f lavfi -i testsrc2=size=1280x720:rate=30 \
  -f lavfi -i sine=frequency=440:sample_rate=48000 \
  -t 5 -c:v libx264 -pix_fmt yuv420p -c:a aac -b:a 128k \
  "$source_file"

echo "running: quorle-video-compress sample.mp4 compressed.mp4 --profile $profile"
set +e
"$root/build/src/app/quorle-video-compress" "$source_file" "$output" \
  --profile "$profile" >"$logs/stdout" 2>"$logs/stderr"
status=$?
set -e

sed 's/^/  stdout: /' "$logs/stdout"
sed 's/^/  stderr: /' "$logs/stderr"
echo "exit status: $status"

if [[ -f "$output" ]]; then
  # One line: file size, picture size, frame rate and length, as ffprobe reads them.
  IFS=, read -r width height frame_rate < <(ffprobe -v error -select_streams v:0 \
    -show_entries stream=width,height,avg_frame_rate -of csv=p=0 "$output")
  duration=$(ffprobe -v error -show_entries format=duration -of csv=p=0 "$output")
  fps=$(awk -v r="$frame_rate" 'BEGIN { split(r, f, "/"); printf "%g", f[2] ? f[1] / f[2] : f[1] }')
  echo "output: $(stat -c %s "$output") bytes (sample $(stat -c %s "$source_file"))," \
    "${width}x${height}, ${fps} fps, $(printf '%.2f' "$duration") s"
  echo "kept in $kept/: sample.mp4 (the source) and compressed.mp4 (the result)"
else
  echo "kept in $kept/: sample.mp4 (the source)"
fi
exit "$status"
