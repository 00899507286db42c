#!/usr/bin/env python3
"""A host's folder of a dozen mixed files, two jobs at a time through GNU parallel:
our tool against the ffmpeg command line doing the same jobs (at its default preset,
or another variant of bench.py), in files per hour. See bench/README.md.
"""

from __future__ import annotations

import argparse
import datetime
import json
import os
import shlex
import shutil
import statistics
import subprocess
from pathlib import Path

import bench
from common import fail, log, run

# The folder: (source recipe, seconds, profile). Short clips, as hosts mostly get, of
# every kind the single cases have.
JOBS = [
    ("camera", 4, "camera-balanced"),
    ("camera", 4, "camera-high"),
    ("camera", 2.5, "camera-balanced"),
    ("screen", 4, "screen-balanced"),
    ("screen", 4, "screen-high"),
    ("scroll", 4, "screen-balanced"),
    ("slides", 12, "camera-balanced"),
    ("baseline", 4, "camera-balanced"),
    ("grain", 4, "camera-high"),
    ("phone", 2, "camera-high"),
    ("phone-hevc", 2, "camera-high"),
    ("phone-hlg", 2, "camera-high"),
]


def timed_batch(commands: list[list[str]], folder: Path, jobs: int) -> dict:
    """Every command through GNU parallel, jobs at a time, the whole under GNU time."""
    listing = folder / "commands.txt"
    listing.write_text("".join(shlex.join(c) + "\n" for c in commands))
    report = folder / "time.txt"
    done = subprocess.run([bench.GNU_TIME, "-f", "%e %U %S %M", "-o", str(report),
                           "parallel", "--will-cite", "--halt", "now,fail=1", "-j", str(jobs), "--arg-file",
                           str(listing)], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                          stderr=subprocess.PIPE, text=True)
    if done.returncode != 0:
        fail(f"a job of the batch failed\n{done.stderr.strip()[-2000:]}")
    wall, user, system, rss = report.read_text().strip().splitlines()[-1].split()
    return {"wall": float(wall), "cpu": float(user) + float(system), "rss_mb": int(rss) / 1024}


def main() -> None:
    ours = bench.read_encoder_settings()
    parser = argparse.ArgumentParser(description="A folder of mixed files, two at a time: ours against ffmpeg.")
    parser.add_argument("--runs", type=int, default=2, help="rounds (default 2): ours, then the command line")
    parser.add_argument("--jobs", type=int, default=2, help="jobs at a time (default 2)")
    parser.add_argument("--variant", default="cli-medium",
                        help="the command-line variant of bench.py to compare with (default cli-medium)")
    parser.add_argument("--binary", type=Path, default=bench.ROOT / "build/src/app/quorle-video-compress")
    parser.add_argument("--work", type=Path, default=bench.BENCH / "work")
    parser.add_argument("--results", type=Path, default=bench.BENCH / "results")
    args = parser.parse_args()
    variants = {v.name: v for v in bench.standard_variants(ours)}
    if args.variant not in variants:
        parser.error(f"unknown variant; known: {', '.join(variants)}")
    variant = variants[args.variant]
    if shutil.which("parallel") is None:
        fail("GNU parallel is missing (Debian: parallel)")
    if not os.access(args.binary, os.X_OK):
        fail(f"no executable at {args.binary}; build it (scripts/build.sh) or pass --binary")

    work = args.work.resolve()
    folder = work / "batch"
    shutil.rmtree(folder, ignore_errors=True)
    (folder / "ours").mkdir(parents=True)
    (folder / "cli").mkdir()
    profiles = bench.read_profiles()
    min_audio = bench.read_min_audio_bitrate()

    sources = [bench.make_source(work, kind, seconds) for kind, seconds, _ in JOBS]
    for source in sources:
        bench.read_through(source)
    ours_commands = [[str(args.binary.resolve()), str(s), str(folder / "ours" / f"{n:02d}.mp4"), "--profile", p]
                     for n, (s, (_, _, p)) in enumerate(zip(sources, JOBS))]

    # The plans come from a first, untimed run of ours (the picture size is read from it).
    log(f"batch: {len(JOBS)} files, {args.jobs} at a time; planning")
    for command in ours_commands:
        run(command)
    plans = [bench.make_plan(s, profiles[p], min_audio, bench.describe_output(folder / "ours" / f"{n:02d}.mp4"))
             for n, (s, (_, _, p)) in enumerate(zip(sources, JOBS))]
    cli_commands = [bench.cli_command(s, folder / "cli" / f"{n:02d}.mp4", plan, variant)
                    for n, (s, plan) in enumerate(zip(sources, plans))]

    runs: dict[str, list[dict]] = {"ours": [], variant.name: []}
    load_before = os.getloadavg()[0]
    for round_index in range(args.runs):
        runs["ours"].append(timed_batch(ours_commands, folder / "ours", args.jobs))
        runs[variant.name].append(timed_batch(cli_commands, folder / "cli", args.jobs))
        log(f"  round {round_index + 1}: ours {runs['ours'][-1]['wall']:.1f} s, "
            f"{variant.name} {runs[variant.name][-1]['wall']:.1f} s")
    load_after = os.getloadavg()[0]

    summary = {}
    for name, rs in runs.items():
        wall = statistics.median(r["wall"] for r in rs)
        summary[name] = {"wall": wall, "cpu": statistics.median(r["cpu"] for r in rs),
                         "files_per_hour": len(JOBS) * 3600 / wall, "runs": rs}
    ratio = summary["ours"]["files_per_hour"] / summary[variant.name]["files_per_hour"]
    meta = {"date": datetime.date.today().isoformat(), "machine": bench.machine(), "ffmpeg": bench.ffmpeg_version(),
            "code": bench.code_version(), "rounds": args.runs, "jobs at a time": args.jobs,
            "load average": f"{load_before:.1f} before, {load_after:.1f} after"}
    args.results.mkdir(parents=True, exist_ok=True)
    (args.results / "batch.json").write_text(json.dumps({"meta": meta, "jobs": JOBS, "summary": summary,
                                                         "ratio": ratio}, indent=1) + "\n")
    lines = ["# Batch: a folder of mixed files, two at a time", ""]
    lines += [f"- {k}: {v}" for k, v in meta.items()]
    lines += ["", "The folder (source, seconds, profile): " +
              "; ".join(f"{k} {s:g} s {p}" for k, s, p in JOBS) + ".", "",
              "| Side | Wall s | CPU s | Files per hour |", "|---|---:|---:|---:|"]
    for name, s in summary.items():
        lines.append(f"| {name} | {s['wall']:.1f} | {s['cpu']:.1f} | {s['files_per_hour']:.0f} |")
    lines += ["", f"Ours does {ratio:.2f} times the files per hour of `{variant.name}` (medians over "
              f"{args.runs} rounds).", ""]
    (args.results / "batch.md").write_text("\n".join(lines))
    print("\n".join(lines))


if __name__ == "__main__":
    main()
