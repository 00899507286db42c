#!/usr/bin/env python3
"""Where the low-rate settings pay: the command line at our two sets of x264 settings
(and at `medium`) on sources whose own rate the plan keeps, over a range of bits per
pixel per frame and three kinds of picture. See bench/LEVERS.md, "Settings per job".

Each point is a source of the bench's recipes re-encoded at the rate the job is to
have (the plan keeps a source's rate when it is under the profile's); the job's
pictures rendered once as the command line renders them; then those pictures encoded
by ffmpeg at each variant, in alternating rounds, CPU time under GNU time, and SSIM and
PSNR against the same reference (ffmpeg's own frame-picking rule, as every output here
is the command line's).
"""

from __future__ import annotations

import argparse
import datetime
import json
import statistics
from pathlib import Path

import bench
from common import log, run

# (recipe, its seconds, profile, seconds of it taken): a camera, text that moves all the
# time, still pictures.
# At camera-balanced's 720p15 a camera source cannot be made below about 0.016 bits
# per pixel per frame (libx264's coarsest quantiser already overshoots), so the camera
# points are at camera-high's 1080p30, where the plan of a 1080p30 source at 0.25 to
# 2.4 Mbit/s lands.
CONTENTS = [
    ("camera", 20, "camera-high", 10),
    ("scroll", 20, "screen-balanced", 20),
    ("slides", 60, "camera-balanced", 30),
]
BITS_PER_PIXEL = [0.004, 0.008, 0.012, 0.018, 0.025, 0.032]


def low_rate_source(work: Path, base: Path, seconds: float, rate: int) -> Path:
    """The base source's first seconds at about rate bits per second, as a low-rate
    export would be: x264 at `faster`, one pass at an average rate, its own size and
    frame rate."""
    target = work / "sources" / "low-rate" / f"{base.stem}-{seconds:g}s-{rate}.mp4"
    if target.exists():
        return target
    target.parent.mkdir(parents=True, exist_ok=True)
    partial = target.with_suffix(".part.mp4")
    log(f"making source {target.name}")
    run(["ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-y", "-i", str(base), "-t", f"{seconds:g}",
         "-map", "0:v:0", "-c:v", "libx264", "-preset", "faster", "-b:v", str(rate), "-profile:v", "high",
         "-pix_fmt", "yuv420p", *bench.BT709_TAGS, "-an", str(partial)])
    partial.rename(target)
    return target


def main() -> None:
    ours = bench.read_encoder_settings()
    parser = argparse.ArgumentParser(description="Our x264 settings across low bit rates.")
    parser.add_argument("--runs", type=int, default=3, help="rounds per point (default 3)")
    parser.add_argument("--work", type=Path, default=bench.BENCH / "work")
    parser.add_argument("--results", type=Path, default=None,
                        help="where lowrate.md and lowrate.json go (default WORK/results-lowrate)")
    parser.add_argument("--bpp", type=float, nargs="*", default=BITS_PER_PIXEL,
                        help="bits per pixel per frame of the points")
    parser.add_argument("--binary", type=Path, default=bench.ROOT / "build/src/app/quorle-video-compress",
                        help="our executable, run once per kind of picture for the job's size")
    parser.add_argument("--contents", default=",".join(c[0] for c in CONTENTS),
                        help="which of " + ", ".join(c[0] for c in CONTENTS) + " (comma-separated)")
    parser.add_argument("--cli-variant", action="append", default=[], metavar="NAME:PRESET:X264PARAMS",
                        help="variants to set beside ours and `medium` instead of subme 6 and 7 (repeatable)")
    args = parser.parse_args()
    results_dir = args.results or args.work / "results-lowrate"
    results_dir.mkdir(parents=True, exist_ok=True)
    profiles = bench.read_profiles()
    min_audio = bench.read_min_audio_bitrate()
    low = ours.low_rate_params or ours.params + ":subme=7"
    variants = [bench.Variant("cli-subme4", ours.preset, ours.params, ours.max_b_frames,
                              f"x264-params {ours.params}")]
    if args.cli_variant:
        variants += [bench.parse_variant(text, ours) for text in args.cli_variant]
    else:
        variants += [
            bench.Variant("cli-subme6", ours.preset, ours.params + ":subme=6", ours.max_b_frames,
                          f"x264-params {ours.params}:subme=6"),
            bench.Variant("cli-subme7", ours.preset, low, ours.max_b_frames, f"x264-params {low}"),
        ]
    variants.append(bench.Variant("cli-medium", "medium", None, None, "ffmpeg's default preset"))

    points = []
    for kind, base_seconds, profile_name, seconds in CONTENTS:
        if kind not in args.contents.split(","):
            continue
        profile = profiles[profile_name]
        base = bench.make_source(args.work, kind, base_seconds)
        # The job's picture size, from one job of ours on the base: the low-rate sources
        # keep the base's size and frame rate, so every point's job has the same.
        sized = args.work / "outputs" / "low-rate" / kind / "size.mp4"
        sized.parent.mkdir(parents=True, exist_ok=True)
        run([str(args.binary), str(base), str(sized), "--profile", profile_name])
        size = bench.describe_output(sized)
        base_plan = bench.make_plan(base, profile, min_audio, size)
        pixels_per_second = base_plan.width * base_plan.height * float(base_plan.rate)
        for bpp in args.bpp:
            outputs = args.work / "outputs" / "low-rate" / kind / f"{bpp:g}"
            outputs.mkdir(parents=True, exist_ok=True)
            source = low_rate_source(args.work, base, seconds, round(bpp * pixels_per_second))
            plan = bench.make_plan(source, profile, min_audio, size)
            # A source cannot go below the rate its content needs at libx264's coarsest
            # quantiser: asked for less, it lands where an earlier point did.
            if any(p["content"] == kind and abs(p["bpp"] / plan.bits_per_pixel - 1) < 0.1 for p in points):
                log(f"{kind}: {source.name} is at {plan.bits_per_pixel:.4f} bpp, as an earlier point; skipped")
                continue
            reference = bench.make_reference(args.work, source, plan, "near")
            # The job's pictures, rendered once as the command line renders them, so the
            # timed runs are the encoder's work alone: timed as whole jobs, the spread of
            # decoding the source hid the difference between the variants.
            pictures = outputs / "pictures.y4m"
            run(["ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-y", "-i", str(source),
                 "-map", "0:v:0", "-vf", bench.render_chain(plan), "-f", "yuv4mpegpipe", str(pictures)])
            bench.read_through(pictures)
            runs = {v.name: [] for v in variants}
            for _ in range(args.runs):
                for v in variants:
                    out = outputs / f"{v.name}.mp4"
                    runs[v.name].append(bench.timed(
                        ["ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-y", "-i", str(pictures),
                         *bench.encoder_args(plan, v), "-an", str(out)], outputs))
            pictures.unlink()
            point = {"content": kind, "profile": profile_name, "seconds": seconds,
                     "bpp": round(plan.bits_per_pixel, 5), "bitrate": plan.video_bitrate, "variants": {}}
            for v in variants:
                out = outputs / f"{v.name}.mp4"
                scores = bench.score(out, reference)
                point["variants"][v.name] = {
                    "cpu": statistics.median(r["cpu"] for r in runs[v.name]),
                    "wall": statistics.median(r["wall"] for r in runs[v.name]),
                    "cpus": [r["cpu"] for r in runs[v.name]],
                    "rate": bench.describe_output(out)["video_bitrate"], **scores}
            figures = point["variants"].values()
            log(f"{kind} {point['bpp']:.4f} bpp: CPU " + " / ".join(f"{f['cpu']:.2f}" for f in figures)
                + " s, SSIM Y " + " / ".join(f"{f['ssim_y']:.4f}" for f in figures))
            points.append(point)

    meta = {"date": datetime.datetime.now().isoformat(timespec="seconds"), "machine": bench.machine(),
            "code": bench.code_version(), "runs": args.runs,
            "variants": {v.name: v.about for v in variants}}
    (results_dir / "lowrate.json").write_text(json.dumps({"meta": meta, "points": points}, indent=2) + "\n")
    lines = [f"# Low-rate settings: {meta['date']}", "",
             f"{meta['machine']}; code {meta['code']}; {args.runs} round(s) a point, medians.", "",
             "Variants: " + "; ".join(f"`{k}`: {a}" for k, a in meta["variants"].items()) + ".", "",
             "Each column lists the variants in that order.", "",
             "| content | profile | bpp | encoding CPU s | SSIM Y | PSNR Y dB | rate vs plan |",
             "|---|---|---:|---|---|---|---|"]
    for p in points:
        figures = [p["variants"][v.name] for v in variants]
        lines.append(
            f"| {p['content']} | {p['profile']} | {p['bpp']:.4f} | " + " / ".join(f"{f['cpu']:.2f}" for f in figures)
            + " | " + " / ".join(f"{f['ssim_y']:.4f}" for f in figures)
            + " | " + " / ".join(f"{f['psnr_y']:.2f}" for f in figures)
            + " | " + " / ".join(bench.percent(f["rate"], p["bitrate"]) for f in figures) + " |")
    (results_dir / "lowrate.md").write_text("\n".join(lines) + "\n")
    log(f"wrote {results_dir / 'lowrate.md'}")


if __name__ == "__main__":
    main()
