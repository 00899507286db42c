#!/usr/bin/env python3
"""The judge of a job's timeline: what a person watching the output would see.

Given what a job printed and wrote, and what its source really holds, it says whether
the output is that media:
  - the protocol: stdout only PROGRESS and ENCODER lines; on success nothing on stderr
    and PROGRESS 100 last; on failure one line on stderr and no output file;
  - a refusal only where the file holds no media the command line can convert (fewer
    than two pictures it can decode);
  - each stream's length, the pictures' and the sound's apart: neither ends before the
    media of its own kind that the file holds, nor after the whole of it;
  - the pictures: every output picture is the reference picture due at its time, or
    one within a picture and a half of it, and they come in the reference's order; a
    picture cut off, held still, blank or out of place is not;
  - the sound: where the reference's sound has a shape to follow, its offset against
    the output's sound is measured, and must be the one the pictures keep (within
    25 ms).

The reference is the file as the ffmpeg tool decodes it, with the times the command
line's mending gives (a file's own times), or an undamaged twin of a damaged file,
either on its own times or moved to the times the damaged file gives its packets.

Each measurement is one pass of a tool: ffprobe for a file's packets, ffprobe for its
streams, ffmpeg for its decoded pictures and sound (small grey copies of the pictures
and the sound at 8 kHz mono, both from one decode).

  timeline_judge.py [--ffmpeg F --ffprobe Q] check SOURCE OUTPUT [SOURCE OUTPUT ...]
      judges the output a successful job made of each SOURCE against the source itself:
      prints "OUTPUT: alike" or "OUTPUT: " and what is wrong; ends with 1 where anything
      is.
"""

import argparse
import bisect
import json
import math
import operator
import os
import re
import shutil
import subprocess
import sys
import tempfile

THUMB_W, THUMB_H = 48, 36
SOUND_RATE = 8000
BIN = 0.01  # the sound's envelope: one value per 10 ms
SYNC_TOLERANCE = 0.025
# How far from an output picture's time its like is looked for, and how like (the
# correlation of the small grey copies) it must be at least.
SEARCH = 0.5
PICTURE_FLOOR = 0.5
# A tone for test sources whose loudness jumps at times that never repeat a pattern (a
# gate on a sweep), for aevalsrc: where the sound sits against the pictures can be
# measured on it.
GATED_TONE = 'sin(2*PI*440*t)*(0.15+0.85*gt(sin(2*PI*1.3*t*t)\\,0.2))'
PROTOCOL = re.compile(r'^(PROGRESS (\d|[1-9]\d|100)|ENCODER \w+)$')


class Tools:
    def __init__(self, program, ffmpeg, ffprobe, work):
        self.program, self.ffmpeg, self.ffprobe, self.work = program, ffmpeg, ffprobe, work

    def make(self, args, out):
        run = subprocess.run([self.ffmpeg, '-nostdin', '-y', '-v', 'error', *args, out], capture_output=True,
                             text=True)
        if run.returncode != 0:
            raise subprocess.CalledProcessError(run.returncode, run.args, run.stdout, run.stderr)
        return out

    def packets(self, path):
        """(stream, type, pts, dts, duration, size, pos, discard) in file order, seconds."""
        out = json.loads(subprocess.run(
            [self.ffprobe, '-v', 'error', '-show_entries',
             'stream=index,codec_type:packet=stream_index,pts_time,dts_time,duration_time,size,pos,flags',
             '-of', 'json', path], capture_output=True, text=True).stdout or '{}')
        types = {s['index']: s['codec_type'] for s in out.get('streams', [])}
        num = lambda v: float(v) if v not in (None, '', 'N/A') else None
        rows = []
        for p in out.get('packets', []):
            index = p['stream_index']
            rows.append((index, types.get(index), num(p.get('pts_time')), num(p.get('dts_time')),
                         num(p.get('duration_time')) or 0.0, int(p.get('size', 0)),
                         int(p['pos']) if p.get('pos') not in (None, 'N/A') else -1, 'D' in p.get('flags', '')))
        return rows

    def streams(self, path):
        out = subprocess.run([self.ffprobe, '-v', 'error', '-show_streams', '-of', 'json', path],
                             capture_output=True, text=True).stdout
        return json.loads(out or '{}').get('streams', [])

    def decoded_pictures(self, path):
        """How many pictures the command line decodes of the file's first video stream."""
        out = subprocess.run([self.ffprobe, '-v', 'error', '-count_frames', '-select_streams', 'v:0',
                              '-show_entries', 'stream=nb_read_frames', '-of', 'csv=p=0', path],
                             capture_output=True, text=True).stdout.strip()
        return int(out) if out.isdigit() else 0


# ---- What a file holds -------------------------------------------------------------

def shown(packets, kind=None):
    """(time, duration) of every shown packet, of one kind or of both."""
    rows = [(p[2] if p[2] is not None else p[3], p[4]) for p in packets
            if not p[7] and p[1] in ((kind,) if kind else ('video', 'audio'))]
    return [(t, d) for t, d in rows if t is not None]


def span(packets, origin=None, kind=None):
    """The latest end of any shown packet (of the kind) after the origin, by default the
    first shown start of either kind."""
    every = shown(packets)
    if not every:
        return 0.0
    first = min(t for t, _ in every) if origin is None else origin
    rows = shown(packets, kind)
    return max(t + d for t, d in rows) - first if rows else 0.0


def origin_of(packets):
    every = shown(packets)
    return min(t for t, _ in every) if every else 0.0


class Held:
    """What a file holds, seconds from its first shown sample: where its media ends (a
    lowest and a highest end, where damage leaves it uncertain), and where each kind's
    own media ends (None for a kind it does not have)."""

    def __init__(self, whole, video, audio):
        self.whole, self.video, self.audio = whole, video, audio

    @staticmethod
    def of(packets, origin=None, upto=None):
        """From the file's packets; with upto, the packets of a second list (those that
        might still count) give each end's highest value. The sound's last packet may
        carry the encoder's padding, which the container may cut: the sound surely lasts
        to that packet's start only."""
        upto = upto if upto is not None else packets
        origin = origin_of(upto) if origin is None else origin
        kinds = {p[1] for p in upto}

        def end(kind):
            if kind not in kinds:
                return None
            low = span(packets, origin, kind)
            if kind == 'audio':
                last = max(shown(packets, 'audio'), default=None)
                low = max(0.0, last[0] - origin) if last else 0.0
            return (low, span(upto, origin, kind))

        video, audio = end('video'), end('audio')
        lows = [r[0] for r in (video, audio) if r]
        return Held((max(lows, default=0.0), span(upto, origin)), video, audio)

    @staticmethod
    def exactly(length):
        """A file whose pictures and sound both end at the length."""
        return Held((length, length), (length, length), (length, length))

    def __repr__(self):
        show = lambda r: 'none' if r is None else f'{r[0]:.3f}' if r[0] == r[1] else f'{r[0]:.3f}-{r[1]:.3f}'
        return f'holds {show(self.whole)} s (pictures {show(self.video)}, sound {show(self.audio)})'


# ---- Decoding ----------------------------------------------------------------------

class Decoded:
    """A file's pictures (time, small grey copy) and sound (start time, 8 kHz mono
    samples), times in seconds on the clock asked for."""

    def __init__(self, pictures, sound_start, sound):
        self.pictures, self.sound_start, self.sound = pictures, sound_start, sound


def decode(tools, path, own_times, has_sound):
    """One decode of the file by the ffmpeg tool, of its sound too where it has some.
    With own_times the file's own times (no mending, no shift); otherwise as the command
    line makes them, from the file's start."""
    work = tempfile.mkdtemp(prefix='decode.', dir=tools.work)
    try:
        pictures_file, sound_file = os.path.join(work, 'v.raw'), os.path.join(work, 's.raw')
        graph = f'[0:v:0]showinfo,scale={THUMB_W}:{THUMB_H}:flags=area,format=rgb24,format=gray[v]'
        args = [tools.ffmpeg, '-nostdin', '-hide_banner', '-v', 'info', *(['-copyts'] if own_times else []),
                '-i', path]
        outputs = ['-map', '[v]', '-fps_mode', 'passthrough', '-f', 'rawvideo', pictures_file]
        if has_sound:
            graph += (f';[0:a:0]ashowinfo,aresample={SOUND_RATE},'
                      'aformat=sample_fmts=s16:channel_layouts=mono[a]')
            outputs += ['-map', '[a]', '-f', 's16le', sound_file]
        run = subprocess.run(args + ['-filter_complex', graph] + outputs, capture_output=True, text=True)
        times = [float(t) for t in re.findall(r'Parsed_showinfo_\d+ @ [^\]]*\] n: *\d+ pts: *-?\d+ pts_time:(\S+)',
                                              run.stderr)]
        sound_times = re.findall(r'Parsed_ashowinfo_\d+ @ [^\]]*\] n:\d+ pts:-?\d+ pts_time:(\S+)', run.stderr)
        size = THUMB_W * THUMB_H
        raw = open(pictures_file, 'rb').read() if os.path.exists(pictures_file) else b''
        pictures = [(t, raw[k * size:(k + 1) * size]) for k, t in enumerate(times) if (k + 1) * size <= len(raw)]
        sound = None
        if has_sound and os.path.exists(sound_file) and sound_times:
            data = open(sound_file, 'rb').read()
            sound = memoryview(data[:len(data) // 2 * 2]).cast('h').tolist()
        return Decoded(pictures, float(sound_times[0]) if sound_times else None, sound)
    finally:
        shutil.rmtree(work, ignore_errors=True)


class Reference:
    """The pictures and sound the output must show, each with the time it is due on the
    output's clock."""

    def __init__(self, pictures, sound_start, sound):
        self.pictures = sorted(pictures, key=lambda p: p[0])
        self.sound_start, self.sound = sound_start, sound

    @staticmethod
    def of_file(tools, path, has_sound=None):
        """The file as the command line makes it: its start at 0, jumps mended."""
        sound = has_sound if has_sound is not None else any(s.get('codec_type') == 'audio'
                                                            for s in tools.streams(path))
        d = decode(tools, path, own_times=False, has_sound=sound)
        return Reference(d.pictures, d.sound_start, d.sound)

    @staticmethod
    def moved(tools, twin, damaged_packets, twin_packets):
        """The twin's pictures and sound at the times the damaged file gives its
        packets, paired in file order within each kind, from the damaged file's first
        shown sample."""
        d = decode(tools, twin, own_times=True, has_sound=any(p[1] == 'audio' for p in twin_packets))
        origin = origin_of(damaged_packets)

        def clock(kind):
            ours = [p for p in twin_packets if p[1] == kind]
            theirs = [p for p in damaged_packets if p[1] == kind]
            pairs = sorted((a[2] if a[2] is not None else a[3], None if b[7] else (b[2] if b[2] is not None else b[3]))
                           for a, b in zip(ours, theirs) if (a[2] if a[2] is not None else a[3]) is not None)
            starts = [a for a, _ in pairs]

            def at(t):
                k = bisect.bisect_right(starts, t + 1e-4) - 1
                if k < 0 or pairs[k][1] is None:
                    return None
                return pairs[k][1] + (t - starts[k]) - origin
            return at

        video_at = clock('video')
        pictures = [(video_at(t), p) for t, p in d.pictures]
        sound_start = None
        if d.sound_start is not None:
            sound_at = clock('audio')
            sound_start = sound_at(d.sound_start)
            # Where the twin's packets have moved apart, each stretch of sound follows its
            # own packet: the samples are laid out again at the damaged file's times.
            if sound_start is not None:
                chunk = SOUND_RATE // 100
                placed = []
                for n in range(0, len(d.sound), chunk):
                    t = sound_at(d.sound_start + n / SOUND_RATE)
                    if t is not None:
                        placed.append((round((t - sound_start) * SOUND_RATE), d.sound[n:n + chunk]))
                sound = [0] * max((k + len(v) for k, v in placed if k >= 0), default=0)
                for k, v in placed:
                    if k >= 0:
                        sound[k:k + len(v)] = v
                d.sound = sound
        return Reference([(t, p) for t, p in pictures if t is not None], sound_start,
                         d.sound if sound_start is not None else None)


# ---- Comparing ---------------------------------------------------------------------

class Likeness:
    """How alike two small grey pictures are: the correlation of their pixels, 1 for the
    same picture whatever its brightness and contrast, near 0 for unrelated ones and for a
    flat one."""

    def __init__(self):
        self.sums = {}

    def _sums(self, a):
        if a not in self.sums:
            self.sums[a] = (sum(a), sum(map(operator.mul, a, a)))
        return self.sums[a]

    def __call__(self, a, b):
        n = len(a)
        (sa, qa), (sb, qb) = self._sums(a), self._sums(b)
        cov = sum(map(operator.mul, a, b)) - sa * sb / n
        va, vb = qa - sa * sa / n, qb - sb * sb / n
        flat_a, flat_b = va < n, vb < n  # under one level of spread
        if flat_a or flat_b:
            # A flat picture is like another flat one of its brightness, and like
            # nothing else.
            return 1.0 if flat_a and flat_b and abs(sa - sb) < 8 * n else 0.0
        return cov / math.sqrt(va * vb)


def unlike_pictures(output, reference, fps):
    """Where the output's pictures are not the reference's due at their times; None
    where they are. Each output picture is compared with every reference picture within
    half a second of its time: the one it is most like must be the one due (the last at
    or before its time) or one within a picture and a half of its time. That holds
    whatever the encoder's loss, which blurs every picture alike; a picture held still,
    cut short, put out of place or blank is most like another, or like none."""
    if not reference.pictures:
        return 'the reference has no pictures to compare with'
    due = [t for t, _ in reference.pictures]
    window = 1.5 / fps
    last = None
    like = Likeness()
    for n, (t, picture) in enumerate(output.pictures):
        current = max(0, bisect.bisect_right(due, t + 1e-3) - 1)
        near = range(bisect.bisect_left(due, t - window), bisect.bisect_right(due, t + window))
        allowed = {current, *near}
        searched = allowed | set(range(bisect.bisect_left(due, t - SEARCH), bisect.bisect_right(due, t + SEARCH)))
        scored = sorted(((like(picture, reference.pictures[j][1]), -j) for j in searched), reverse=True)
        best, j = scored[0][0], -scored[0][1]
        if best < PICTURE_FLOOR:
            return f'picture {n} at {t:.3f} s is like no picture of the reference (best {best:.2f})'
        # Pictures that hardly change (a still, or a strip too thin to show the motion)
        # are as like one another as the encoder's loss lets them be.
        if j not in allowed and max(like(picture, reference.pictures[k][1]) for k in allowed) > best - 0.003:
            j = max(allowed, key=lambda k: like(picture, reference.pictures[k][1]))
        if j not in allowed:
            return (f'picture {n} at {t:.3f} s is the reference\'s at {due[j]:.3f} s, where that at '
                    f'{due[current]:.3f} s is due ({best:.3f} against '
                    f'{max(like(picture, reference.pictures[k][1]) for k in allowed):.3f})')
        if last is not None and j < last and reference.pictures[j][1] != reference.pictures[last][1]:
            return f'picture {n} at {t:.3f} s shows the reference\'s at {due[j]:.3f} s after its {due[last]:.3f} s'
        last = j if last is None else max(last, j)
    return None


def envelope(samples, start):
    """The sound's loudness every 10 ms, from time 0 of its clock (silence before it)."""
    size = int(SOUND_RATE * BIN)
    lead = round(start / BIN)
    values = [0.0] * max(0, lead)
    for at in range(max(0, -lead) * size, len(samples) - size + 1, size):
        chunk = samples[at:at + size]
        values.append(math.sqrt(sum(s * s for s in chunk) / size))
    return values


def sound_offset(ours, theirs, until):
    """How much later than the reference's (theirs) the output's sound (ours) runs, both
    loudness every 10 ms: where they line up best over the reference's sound up to where
    the file's sound surely ends. None where that is too short or too even to tell (under
    a second, or a steady tone), infinite where nothing lines up."""
    theirs = theirs[:round(until / BIN)]
    if len(theirs) < 100:
        return None
    mean = sum(theirs) / len(theirs)
    spread = math.sqrt(sum((v - mean) ** 2 for v in theirs) / len(theirs))
    if spread < 0.1 * mean or spread < 50:
        return None
    best, best_lag = -2.0, 0
    limit = 50  # half a second either way
    least = len(theirs) * 4 // 5
    for lag in range(-limit, limit + 1):
        pairs = [(ours[k + lag], theirs[k]) for k in range(len(theirs)) if 0 <= k + lag < len(ours)]
        if len(pairs) < least:
            continue
        ma = sum(a for a, _ in pairs) / len(pairs)
        mb = sum(b for _, b in pairs) / len(pairs)
        cov = sum((a - ma) * (b - mb) for a, b in pairs)
        va = sum((a - ma) ** 2 for a, _ in pairs)
        vb = sum((b - mb) ** 2 for _, b in pairs)
        score = cov / math.sqrt(va * vb) if va > 0 and vb > 0 else -1
        if score > best:
            best, best_lag = score, lag
    return best_lag * BIN if best > 0.5 else float('inf')


def sound_hole(ours, theirs, lag, until):
    """The first tenth of a second, over the time both last and up to where the file's
    sound surely ends, where the reference's sound is heard and the output's is not
    (under a quarter of its loudness); None where there is none."""
    block = 10
    for k in range(0, min(len(theirs), round(until / BIN)) - block + 1, block):
        if k + lag < 0 or k + lag + block > len(ours):
            continue
        loud = sum(theirs[k:k + block]) / block
        heard = sum(ours[k + lag:k + lag + block]) / block
        if loud > 200 and heard < 0.25 * loud:
            return k * BIN
    return None


# ---- The verdict -------------------------------------------------------------------

class Expect:
    """What the output of one job must be. held: what the source holds (Held);
    reference: a callable giving the Reference (made only when needed), or None where
    there are no pictures to compare with; may_refuse: the damage may leave too little
    to convert, which the command line decides."""

    def __init__(self, held, reference=None, may_refuse=False):
        self.held, self.reference, self.may_refuse = held, reference, may_refuse
        # A fault the program is known to have with this file, which the judge must see.
        self.known = None


def stream_length(stream):
    """A stream's end on the output's clock."""
    start = float(stream.get('start_time', 0) or 0)
    duration = stream.get('duration')
    return start + float(duration) if duration not in (None, 'N/A') else None


def verdict(tools, source, out, status, stdout, stderr, expect):
    """None where the job did what it must with the source; else what a person would see
    wrong."""
    lines = stdout.splitlines()
    if any(not PROTOCOL.match(line) for line in lines):
        return f'stdout off protocol: {stdout[:200]!r}'
    if status == 1:
        if os.path.exists(out):
            return 'failed and left an output file'
        if stderr.count('\n') != 1:
            return f'failed without one line on stderr: {stderr!r}'
        if not expect.may_refuse:
            return f'failed: {stderr.strip()}'
        pictures = tools.decoded_pictures(source)
        if pictures >= 2:
            return f'failed where the command line decodes {pictures} pictures: {stderr.strip()}'
        return None
    if status != 0:
        return f'exit status {status}: {stderr[-300:]!r}'
    if stderr or not lines or lines[-1] != 'PROGRESS 100':
        return f'succeeded off protocol: {stdout[-100:]!r} {stderr[-200:]!r}'

    streams = tools.streams(out)
    video = next((s for s in streams if s.get('codec_type') == 'video'), None)
    audio = next((s for s in streams if s.get('codec_type') == 'audio'), None)
    if video is None:
        return 'the output has no pictures'
    held = expect.held
    if held.audio is not None and audio is None:
        return 'the sound is missing from the output'
    if held.audio is None and audio is not None:
        return 'the output has sound the source does not'
    # The output's frame rate, at least the slowest profile's 5 a second: a still source
    # makes few pictures, far apart, whatever the profile's rate.
    fps = max(eval_rate(video.get('avg_frame_rate')) or 0, eval_rate(video.get('r_frame_rate')) or 0, 5.0)
    # Half an output picture: where the output's pictures fall is rounded to them.
    tolerance = 0.5 / fps + 0.002
    # The pictures last as long as the media, the last one held to its end; the sound at
    # least as long as the file's own sound, and neither longer than the media.
    for name, stream, low in (('pictures', video, held.whole[0]), ('sound', audio, held.audio and held.audio[0])):
        if stream is None:
            continue
        end = stream_length(stream)
        if end is None:
            return f'the output\'s {name} have no length'
        high = held.whole[1]
        if not low - tolerance <= end <= high + tolerance:
            return f'the output\'s {name} end at {end:.3f} s; the file {held!r}'
    if expect.reference is None:
        return None
    reference = expect.reference()
    output = decode(tools, out, own_times=True, has_sound=audio is not None)
    unlike = unlike_pictures(output, reference, fps)
    if unlike:
        return unlike
    if audio is not None and reference.sound and output.sound:
        ours = envelope(output.sound, output.sound_start)
        theirs = envelope(reference.sound, reference.sound_start)
        offset = sound_offset(ours, theirs, held.audio[0])
        if offset is not None and abs(offset) > SYNC_TOLERANCE:
            return (f'the sound runs {offset * 1000:+.0f} ms from the pictures' if offset != float('inf')
                    else 'the sound is not the source\'s: its loudness follows nothing of the reference\'s')
        hole = sound_hole(ours, theirs, round((offset or 0) / BIN), held.audio[0])
        if hole is not None:
            return f'the sound is missing at {hole:.2f} s'
    return None


def eval_rate(text):
    if not text or '/' not in text:
        return None
    num, den = text.split('/')
    return float(num) / float(den) if float(den) else None


def main():
    parser = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    parser.add_argument('--ffmpeg', default=shutil.which('ffmpeg'))
    parser.add_argument('--ffprobe', default=shutil.which('ffprobe'))
    sub = parser.add_subparsers(dest='mode', required=True)
    check = sub.add_parser('check')
    check.add_argument('pairs', nargs='+', metavar='SOURCE OUTPUT')
    args = parser.parse_args()
    if len(args.pairs) % 2:
        parser.error('check takes pairs: SOURCE OUTPUT [SOURCE OUTPUT ...]')
    work = tempfile.mkdtemp(prefix='timeline-judge.')
    try:
        tools = Tools(None, args.ffmpeg, args.ffprobe, work)
        faults = 0
        for source, output in zip(args.pairs[::2], args.pairs[1::2]):
            found = check_pair(tools, source, output)
            print(f'{output}: {found or "alike"}', flush=True)
            faults += found is not None
        return 1 if faults else 0
    finally:
        shutil.rmtree(work, ignore_errors=True)


def check_pair(tools, source, output):
    """What is wrong with the output a successful job made of the source, judged against
    the source itself; None where nothing is."""
    packets = tools.packets(source)
    # A file cut short holds its packets whose bytes are all there, and perhaps those
    # that begin in what is left.
    size = os.path.getsize(source)
    whole = [p for p in packets if p[6] < 0 or p[6] + p[5] <= size]
    begun = [p for p in packets if p[6] < size]
    sound = any(p[1] == 'audio' for p in packets)
    expect = Expect(Held.of(whole, origin_of(packets), upto=begun),
                    lambda: Reference.of_file(tools, source, has_sound=sound))
    return verdict(tools, source, output, 0, 'PROGRESS 100\n', '', expect)


if __name__ == '__main__':
    sys.exit(main())
