#!/usr/bin/env python3
"""What the program makes of a fixed set of jobs, recorded, to show that a change left it alone.

Before a change that must not alter the program's output (code moved between files,
rules restated), record the jobs with the program as it is; after it, record them
again with the new build and compare the two records:

  scripts/record_jobs.py record --program build/src/app/quorle-video-compress --out before.json
  (change the code, rebuild)
  scripts/record_jobs.py record --program build/src/app/quorle-video-compress --out after.json
  scripts/record_jobs.py compare before.json after.json

compare prints, per job, "identical" or the fields that differ (for the checksums of
pictures, sound and packets: the first entry that differs, its time, and how many
entries each record has), and ends with 1 when any job differs. A difference the
change was meant to make shows as such; everything else must stay identical. The
record kept in bench/results/recorded-jobs.json is the program's output as it stood
before the media layer was rebuilt.

The sources are made afresh each time with the ffmpeg tool (lavfi pictures and sound,
bit-exact flags, encoded on one thread), taken from tests/e2e/data, or made as
tests/e2e/timing_fuzz.py makes its sources and damaged by its functions. Each source's
checksum is recorded with the job: a source that differs between two records (another
ffmpeg, timing_fuzz.py changed) is reported as such, and the job's other fields then
say nothing about the program. The program's checksum is recorded too, and a program
rebuilt while the jobs run spoils the record (it is not written). Every job runs
with --encoder software, in the work folder, with paths relative to it, so that what
the program prints does not depend on where the folder is.

Per job: the exit status, standard output and error; of the output file, its size and
checksum (the strictest field: any change of the container's layout shows there), the
packets' checksums as copied (-c copy -f framemd5: the compressed data and its
times), the decoded pictures' and sound's checksums with their times (-f framemd5),
the streams' start times, durations and frame counts, their other properties as
ffprobe shows them, and what the decoder said about the file. Record twice with the
same program to see that all of it is repeatable (compare must find nothing).

  record --program P --out RECORD.json [--work DIR] [--keep] [--jobs N] [--only NAME,...]
  compare BEFORE.json AFTER.json
"""

import argparse
import concurrent.futures
import hashlib
import json
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
E2E = os.path.join(ROOT, 'tests', 'e2e')
DATA = os.path.join(E2E, 'data')

FORMAT = 'recorded jobs 1'
JOB_TIMEOUT = 120  # seconds; a job still running then is recorded as such
# Encoded on one thread: libx264 on several now and then codes the last pictures of a
# stream otherwise. Bit-exact: no versions, dates or random identifiers in the files.
FIXED = ['-threads', '1', '-fflags', '+bitexact', '-flags:v', '+bitexact', '-flags:a', '+bitexact']
X264 = ['-c:v', 'libx264', '-preset', 'veryfast', '-bf', '2', '-g', '30']
AAC = ['-c:a', 'aac']
# Two different tones, so that mixing the channels down is seen.
STEREO = "aevalsrc=exprs='0.5*sin(2*PI*440*t)|0.3*sin(2*PI*660*t)':s=44100"


def run(args, cwd=None, timeout=None):
    return subprocess.run(args, cwd=cwd, capture_output=True, text=True, timeout=timeout)


class Maker:
    """Makes the sources in the work folder, each once, and knows where each is."""

    def __init__(self, ffmpeg, ffprobe, program, work):
        self.ffmpeg, self.ffprobe, self.program, self.work = ffmpeg, ffprobe, program, work
        self.sources = os.path.join(work, 'sources')
        os.makedirs(self.sources, exist_ok=True)
        self._fuzz = None

    def make(self, args, name):
        path = os.path.join(self.sources, name)
        if not os.path.exists(path):
            part = path + '.part' + os.path.splitext(name)[1]
            made = run([self.ffmpeg, '-nostdin', '-y', '-v', 'error', *args, part])
            if made.returncode != 0:
                raise RuntimeError(f'making {name} failed: {made.stderr.strip()[-400:]}')
            os.replace(part, path)
        return path

    def lavfi(self, name, video, audio, codecs):
        args = ['-f', 'lavfi', '-i', video]
        if audio:
            args += ['-f', 'lavfi', '-i', audio]
        return self.make(args + codecs + FIXED, name)

    def fuzz(self):
        """timing_fuzz.py and its tools, making their files in the sources folder."""
        if self._fuzz is None:
            sys.path.insert(0, E2E)
            sys.dont_write_bytecode = True  # nothing left in the test folder
            import timing_fuzz
            self._fuzz = (timing_fuzz, timing_fuzz.Tools(self.program, self.ffmpeg, self.ffprobe, self.sources))
        return self._fuzz


# ---- Sources ---------------------------------------------------------------------
# Each takes the maker and returns the source's path; all are 1-3 s at small sizes.

def src_sound_720p(m):
    # Larger than the optimized profiles' long edge, 30 fps, B-frames, stereo at 44.1 kHz.
    return m.lavfi('sound-720p.mp4', 'testsrc2=s=1280x720:r=30:d=1.5', STEREO + ':d=1.5', X264 + AAC)


def src_silent_qvga(m):
    return m.lavfi('silent-qvga.mkv', 'testsrc2=s=320x240:r=25:d=2', None, X264)


def src_sound_60fps(m):
    # Over every profile's frame rate; mono sound at 48 kHz.
    return m.lavfi('sound-60fps.mov', 'testsrc2=s=640x360:r=60:d=1', 'sine=f=440:r=48000:d=1', X264 + AAC)


def src_screen_1080p(m):
    return m.lavfi('screen-1080p.mp4', 'testsrc=s=1920x1080:r=30:d=1', None, X264)


def src_interlaced(m):
    # 50 pictures a second woven into 25 top-field-first frames, coded as interlaced, in
    # a transport stream as broadcast.
    return m.make(['-f', 'lavfi', '-i', 'testsrc2=s=720x576:r=50:d=2', '-f', 'lavfi', '-i', 'sine=f=440:r=48000:d=2',
                   '-vf', 'interlace=scan=tff', '-c:v', 'libx264', '-preset', 'veryfast', '-top', '1', *AAC,
                   # The interlaced flags go with bitexact in one -flags:v: a second would replace them.
                   '-threads', '1', '-fflags', '+bitexact', '-flags:v', '+ilme+ildct+bitexact',
                   '-flags:a', '+bitexact'],
                  'interlaced-tff.ts')


def src_turned(m):
    # Stored landscape with a display matrix of a quarter turn (the rotate tag, which the
    # MP4 muxer writes as the matrix).
    plain = m.lavfi('turned-plain.mp4', 'testsrc2=s=480x270:r=30:d=1.5', 'sine=f=330:r=48000:d=1.5', X264 + AAC)
    return m.make(['-i', plain, '-map', '0', '-c', 'copy', '-metadata:s:v:0', 'rotate=90', *FIXED],
                  'turned-90.mp4')


def src_sound_only(m):
    return m.make(['-f', 'lavfi', '-i', STEREO + ':d=1.5', *AAC, *FIXED], 'sound-only.m4a')


def src_not_media(m):
    path = os.path.join(m.sources, 'not-media.mp4')
    with open(path, 'w') as f:
        f.write('This is a text file with a video name.\n' * 40)
    return path


def src_data(name):
    def source(m):
        path = os.path.join(DATA, name)
        if not os.path.exists(path):
            raise RuntimeError(f'{os.path.relpath(path, ROOT)} is missing')
        # Copied, so that the job's paths are all relative to the work folder.
        copy = os.path.join(m.sources, name)
        shutil.copyfile(path, copy)
        return copy
    return source


def fuzz_source(m, kind, name=None, extra=()):
    """One of timing_fuzz.py's sources (2 s of pictures and sound in a container), made
    where and as it makes them, on one thread and bit-exact."""
    fuzz, _ = m.fuzz()
    ext, codecs = fuzz.CONTAINERS[kind]
    return m.make(fuzz.PICTURE + fuzz.TONE + codecs + list(extra) + FIXED, name or f'source-{kind}.{ext}')


def src_damaged(damage, kind, **how):
    """A source of timing_fuzz.py damaged by one of its functions, with fixed choices;
    what it picks at random comes from a generator seeded with the job's kind and damage."""
    def source(m):
        fuzz, tools = m.fuzz()
        tag = '-'.join(['damaged', kind, damage[2:]] + [f'{k}{v}' for k, v in sorted(how.items())])
        _, path, _ = getattr(fuzz, damage)(tools, kind, fuzz_source(m, kind), random.Random(tag), tag, **how)
        return path
    return source


def src_ts_restart(m):
    # Two programmes back to back: a TS whose clock restarts once, at 100 s back to 0.
    first = fuzz_source(m, 'ts', 'programme1.ts', ['-output_ts_offset', '100'])
    second = fuzz_source(m, 'ts', 'programme2.ts')
    path = os.path.join(m.sources, 'ts-clock-restart.ts')
    with open(path, 'wb') as out:
        for part in (first, second):
            with open(part, 'rb') as f:
                out.write(f.read())
    return path


# (name, source, profile). Every profile once, with sound and silent; then the kinds of
# source that take their own paths through the media layer.
JOBS = [
    ('camera-optimized-sound-720p', src_sound_720p, 'camera-optimized'),
    ('camera-balanced-silent-qvga', src_silent_qvga, 'camera-balanced'),
    ('camera-high-sound-60fps', src_sound_60fps, 'camera-high'),
    ('screen-optimized-silent-1080p', src_screen_1080p, 'screen-optimized'),
    ('screen-balanced-sound-720p', src_sound_720p, 'screen-balanced'),
    ('screen-high-silent-1080p', src_screen_1080p, 'screen-high'),
    ('hdr-hlg-hevc', src_data('hlg10-color-test.mp4'), 'camera-balanced'),
    ('hdr-dolby-vision-turned', src_data('dolbyVision-hdr.MOV'), 'camera-balanced'),
    ('interlaced-tff', src_interlaced, 'camera-balanced'),
    ('turned-90', src_turned, 'camera-optimized'),
    ('sound-only', src_sound_only, 'camera-balanced'),
    ('not-media', src_not_media, 'camera-balanced'),
    ('damaged-mp4-truncated', src_damaged('d_truncate', 'mp4', fraction=0.45), 'camera-balanced'),
    ('damaged-mp4-edit-list-cut', src_damaged('d_edit_cut', 'mp4', cut=1.2), 'camera-balanced'),
    ('damaged-mkv-duration-short', src_damaged('d_headers', 'mkv', factor=0.5), 'camera-balanced'),
    ('damaged-ts-jump-30s', src_damaged('d_jump', 'ts', at=1.0, by=30.0), 'camera-balanced'),
    ('damaged-ts-packet-far-ahead', src_damaged('d_bytes_timing', 'ts', mode='ahead', by=3000.0), 'camera-balanced'),
    ('damaged-ts-sound-offset-99min', src_damaged('d_offset', 'ts', by=5940.0), 'camera-balanced'),
    ('damaged-fmp4-fragment-ahead', src_damaged('d_bytes_timing', 'fmp4', mode='ahead'), 'camera-balanced'),
    ('damaged-fmp4-fragments-back', src_damaged('d_bytes_timing', 'fmp4', mode='back'), 'camera-balanced'),
    ('damaged-flv-jump-3s', src_damaged('d_jump', 'flv', at=1.0, by=3.0), 'camera-balanced'),
    ('ts-clock-restart', src_ts_restart, 'camera-balanced'),
]


# ---- Measures of an output -------------------------------------------------------

ADDRESS = re.compile(r' @ 0x[0-9a-f]+')
TIMING_KEYS = ('start_pts', 'start_time', 'duration_ts', 'duration', 'nb_frames')


def file_md5(path):
    h = hashlib.md5()
    with open(path, 'rb') as f:
        for block in iter(lambda: f.read(1 << 20), b''):
            h.update(block)
    return h.hexdigest()


def checksums(ffmpeg, path, args):
    """framemd5 lines of what the arguments select of the file; or its error."""
    done = run([ffmpeg, '-nostdin', '-v', 'error', '-i', path, *args, '-fflags', '+bitexact', '-f', 'framemd5', '-'])
    if done.returncode != 0:
        return {'error': ADDRESS.sub('', done.stderr.strip())}
    return done.stdout.splitlines()


def measure(ffmpeg, ffprobe, path):
    probed = run([ffprobe, '-v', 'error', '-show_streams', '-show_format', '-of', 'json', path])
    info = json.loads(probed.stdout or '{}')
    streams = info.get('streams', [])
    fmt = {k: v for k, v in info.get('format', {}).items() if k != 'filename'}
    kinds = {s.get('codec_type') for s in streams}
    durations = {'format': {k: fmt.pop(k, None) for k in ('start_time', 'duration')}}
    props = []
    for s in streams:
        durations[f"{s.get('index')}:{s.get('codec_type')}"] = {k: s.pop(k, None) for k in TIMING_KEYS}
        props.append(s)
    # What the decoder says of the whole file, addresses of its contexts left out.
    decoded = run([ffmpeg, '-nostdin', '-v', 'warning', '-i', path, '-map', '0', '-f', 'null', '-'])
    return {
        'size': os.path.getsize(path),
        'file_md5': file_md5(path),
        'packets': checksums(ffmpeg, path, ['-map', '0', '-c', 'copy']),
        'video_frames': checksums(ffmpeg, path, ['-map', '0:v', '-fps_mode', 'passthrough'])
        if 'video' in kinds else None,
        'audio_frames': checksums(ffmpeg, path, ['-map', '0:a']) if 'audio' in kinds else None,
        'durations': durations,
        'streams': {'streams': props, 'format': fmt, 'probe_errors': probed.stderr.strip()},
        'decoder_messages': ADDRESS.sub('', decoded.stderr.strip()).splitlines(),
    }


def run_job(maker, name, source, profile):
    rel_in = os.path.relpath(source, maker.work)
    rel_out = os.path.join('outputs', name + '.mp4')
    out = os.path.join(maker.work, rel_out)
    args = [rel_in, rel_out, '--encoder', 'software', '--profile', profile]
    began = time.monotonic()
    try:
        done = run([maker.program, *args], cwd=maker.work, timeout=JOB_TIMEOUT)
        status, stdout, stderr = done.returncode, done.stdout, done.stderr
    except subprocess.TimeoutExpired as e:
        status = f'still running after {JOB_TIMEOUT} s'
        stdout = (e.stdout or b'').decode(errors='replace') if isinstance(e.stdout, bytes) else e.stdout or ''
        stderr = (e.stderr or b'').decode(errors='replace') if isinstance(e.stderr, bytes) else e.stderr or ''
    took = time.monotonic() - began
    return {
        'arguments': args,
        'source_md5': file_md5(source),
        'status': status,
        'stdout': stdout.splitlines(),
        'stderr': stderr.splitlines(),
        'output': measure(maker.ffmpeg, maker.ffprobe, out) if os.path.exists(out) else None,
        'took': round(took, 2),
    }


def record(args):
    program = os.path.abspath(args.program)
    if not os.access(program, os.X_OK):
        sys.exit(f'{args.program}: not an executable program')
    ffmpeg, ffprobe = shutil.which(args.ffmpeg), shutil.which(args.ffprobe)
    if not ffmpeg or not ffprobe:
        sys.exit('ffmpeg and ffprobe are needed')
    jobs = JOBS
    if args.only:
        wanted = args.only.split(',')
        unknown = set(wanted) - {j[0] for j in JOBS}
        if unknown:
            sys.exit(f'no such job: {", ".join(sorted(unknown))}')
        jobs = [j for j in JOBS if j[0] in wanted]
    if args.work:
        work = os.path.abspath(args.work)
        if os.path.isdir(work) and os.listdir(work):
            sys.exit(f'{args.work}: the work folder must be empty or new (it is deleted at the end)')
        os.makedirs(work, exist_ok=True)
    else:
        work = tempfile.mkdtemp(prefix='record-jobs.')
    began = time.monotonic()
    program_md5 = file_md5(program)
    try:
        os.makedirs(os.path.join(work, 'outputs'))
        maker = Maker(ffmpeg, ffprobe, program, work)
        sources = {}
        for name, make, _ in jobs:
            sources[name] = make(maker)
        made = time.monotonic()
        with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
            results = list(pool.map(lambda j: run_job(maker, j[0], sources[j[0]], j[2]), jobs))
        if file_md5(program) != program_md5:
            sys.exit(f'{args.program} changed while the jobs ran (rebuilt?): nothing recorded')
        result = {
            'format': FORMAT,
            'ffmpeg': run([ffmpeg, '-version']).stdout.splitlines()[0],
            'program': args.program,
            'program_md5': program_md5,
            'took': {'sources': round(made - began, 1), 'jobs': round(time.monotonic() - made, 1)},
            'jobs': {j[0]: r for j, r in zip(jobs, results)},
        }
        os.makedirs(os.path.dirname(os.path.abspath(args.out)), exist_ok=True)
        with open(args.out, 'w') as f:
            json.dump(result, f, indent=1)
            f.write('\n')
        for (name, _, _), r in zip(jobs, results):
            print(f'{name}: status {r["status"]}, {r["took"]:.1f} s')
        print(f'{len(jobs)} jobs recorded in {args.out} ({time.monotonic() - began:.0f} s)')
        if args.keep:
            print(f'the sources and outputs are in {work}')
    finally:
        if not args.keep:
            shutil.rmtree(work, ignore_errors=True)
    return 0


# ---- Comparing two records -------------------------------------------------------

# The fields compared, strictest last within the output; took is not compared.
FIELDS = ('status', 'stdout', 'stderr', 'output')
OUTPUT_FIELDS = ('video_frames', 'audio_frames', 'durations', 'streams', 'decoder_messages', 'packets',
                 'size', 'file_md5')


def frames(lines):
    """The header lines and the rows (stream, dts, pts, duration, size, hash) of framemd5
    output, and each stream's time base."""
    header = [l for l in lines if l.startswith('#')]
    rows = [[c.strip() for c in l.split(',')] for l in lines if l and not l.startswith('#')]
    bases = {}
    for l in header:
        found = re.match(r'#tb (\d+): (\d+)/(\d+)', l)
        if found:
            bases[found.group(1)] = int(found.group(2)) / int(found.group(3))
    return header, rows, bases


def describe_frames(before, after):
    if isinstance(before, dict) or isinstance(after, dict) or before is None or after is None:
        return f'{short(before)} -> {short(after)}'
    hb, rb, tb = frames(before)
    ha, ra, ta = frames(after)
    said = []
    if hb != ha:
        said.append('header before ' + '; '.join(l for l in hb if l not in ha) +
                    ', after ' + '; '.join(l for l in ha if l not in hb))
    first = next((i for i, (x, y) in enumerate(zip(rb, ra)) if x != y), None)
    if first is None and len(rb) != len(ra):
        first = min(len(rb), len(ra))
    if first is not None:
        def at(rows, bases):
            if first >= len(rows):
                return 'none'
            stream, _, pts = rows[first][:3]
            time_ = f'{int(pts) * bases[stream]:.6f} s' if stream in bases and pts.lstrip('-').isdigit() else '?'
            return f'{time_} [{", ".join(rows[first])}]'
        said.append(f'first differing entry {first}: before {at(rb, tb)}, after {at(ra, ta)}; '
                    f'{len(rb)} entries before, {len(ra)} after')
    return '; '.join(said)


def short(value, width=160):
    text = json.dumps(value)
    return text if len(text) <= width else text[:width - 3] + '...'


def leaves(before, after, path=()):
    """(path, before, after) of every value that differs, within dictionaries and lists
    of the same kind; a value missing on one side is None there."""
    if isinstance(before, dict) and isinstance(after, dict):
        for k in dict.fromkeys(list(before) + list(after)):
            yield from leaves(before.get(k), after.get(k), path + (str(k),))
    elif isinstance(before, list) and isinstance(after, list) and not all(isinstance(v, str) for v in before + after):
        for i in range(max(len(before), len(after))):
            yield from leaves(before[i] if i < len(before) else None, after[i] if i < len(after) else None,
                              path + (str(i),))
    elif before != after:
        yield path, before, after


def describe(field, before, after, most=8):
    if field in ('video_frames', 'audio_frames', 'packets'):
        return describe_frames(before, after)
    if field in ('stdout', 'stderr', 'decoder_messages') and isinstance(before, list) and isinstance(after, list):
        first = next((i for i, (x, y) in enumerate(zip(before, after)) if x != y), min(len(before), len(after)))
        line = lambda lines: short(lines[first], 120) if first < len(lines) else 'none'
        return (f'first differing line {first}: {line(before)} -> {line(after)}; '
                f'{len(before)} lines before, {len(after)} after')
    found = list(leaves(before, after))
    said = [(f'{" ".join(p)}: ' if p else '') + f'{short(b, 120)} -> {short(a, 120)}' for p, b, a in found[:most]]
    if len(found) > most:
        said.append(f'and {len(found) - most} more')
    return '; '.join(said)


def differences(before, after):
    """[(field, how)] of a job's two records."""
    found = []
    if before.get('source_md5') != after.get('source_md5'):
        found.append(('source', 'the source differs: the rest says nothing about the program'))
    for field in FIELDS:
        b, a = before.get(field), after.get(field)
        if field != 'output' or b is None or a is None:
            if b != a and field == 'output':
                found.append((field, ' -> '.join('no file' if o is None else 'a file' for o in (b, a))))
            elif b != a:
                found.append((field, describe(field, b, a)))
            continue
        for sub in OUTPUT_FIELDS:
            if b.get(sub) != a.get(sub):
                found.append((sub, describe(sub, b.get(sub), a.get(sub))))
    return found


def compare(args):
    records = []
    for path in (args.before, args.after):
        with open(path) as f:
            records.append(json.load(f))
    before, after = records
    if before.get('program_md5') == after.get('program_md5'):
        print('note: both records are of the same program: any difference is the jobs not repeating')
    if before.get('ffmpeg') != after.get('ffmpeg'):
        print(f'note: another ffmpeg ({before.get("ffmpeg")} -> {after.get("ffmpeg")}): '
              'sources and checksums may differ for that alone')
    differing = 0
    names = list(dict.fromkeys(list(before['jobs']) + list(after['jobs'])))
    for name in names:
        b, a = before['jobs'].get(name), after['jobs'].get(name)
        if b is None or a is None:
            differing += 1
            print(f'{name}: only in {args.before if a is None else args.after}')
            continue
        found = differences(b, a)
        if not found:
            print(f'{name}: identical')
            continue
        differing += 1
        print(f'{name}: differs in {", ".join(f for f, _ in found)}')
        for field, how in found:
            print(f'  {field}: {how}')
    print(f'{len(names)} jobs, {differing} differ')
    return 1 if differing else 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    sub = parser.add_subparsers(dest='mode', required=True)
    rec = sub.add_parser('record', help='run the jobs and record what the program made')
    rec.add_argument('--program', required=True, help='the program to run')
    rec.add_argument('--out', required=True, help='the record to write (JSON)')
    rec.add_argument('--work', help='an empty or new folder for the sources and outputs (a temporary one by default)')
    rec.add_argument('--keep', action='store_true', help='keep the work folder')
    rec.add_argument('--jobs', type=int, default=1, help='jobs run at once (1)')
    rec.add_argument('--only', help='only these jobs, by name, separated by commas')
    rec.add_argument('--ffmpeg', default='ffmpeg')
    rec.add_argument('--ffprobe', default='ffprobe')
    cmp_ = sub.add_parser('compare', help='compare two records; ends with 1 when any job differs')
    cmp_.add_argument('before')
    cmp_.add_argument('after')
    args = parser.parse_args()
    return record(args) if args.mode == 'record' else compare(args)


if __name__ == '__main__':
    sys.exit(main())
