#!/usr/bin/env python3
"""Damaged timing against the built program.

Small valid files of every container the program reads are made with the ffmpeg tool,
their timing is damaged (bytes rewritten, or a remux with altered timestamps), and the
program is run on each. Every job must end within a bound set by the media the damaged
file still holds (10 s of wall time per second of it, at least 20 s); what it printed
and wrote goes to the judge of timelines (timeline_judge.py): the protocol intact, a
refusal only where the command line decodes fewer than two pictures of the file, the
pictures and the sound each lasting what the file holds, every picture the undamaged
source's picture due at its time (moved where the damage moved its packets), and the
sound in step with the pictures.

"The media it still holds" (held below), per kind of damage, on the source's own
clock from its first shown sample:
  none                 the source's length.
  truncation           the end of the last packet whose bytes lie wholly in what is
                       left (lower bound) up to the end of the last packet that starts
                       in it (upper bound). The job may fail when too little is left.
  header durations     (movie, track and media headers, a segment's Duration, AVI frame
                       counts, FLV metadata; longer or shorter) the source's length: a
                       header is a claim, the packets decide.
  edit list cut        (MP4/MOV, every track cut to c) c: that is the file's own cut.
  sample durations     (zero, huge) the source's length: a packet lasts at most until
                       the next one.
  time base            (MP4/MOV track time scales) the source's length.
  jump forward by x    (every stream, from some time on) in a file whose clock may
                       restart (MPEG-TS, MPEG-PS, FLV) and x over 10 s: the source's
                       length, the jump closed up (as the command line's mending makes
                       of the packets the muxer wrote); otherwise the length plus x (a
                       still picture for x, as the data says).
  jump back            (TS, FLV; over 10 s) the source's length, closed up.
  one packet out of line  (far ahead of or behind both neighbours: TS, FLV, Matroska)
                       the source's length: that packet is damage.
  one fragment out of line, fragments from the middle on far back  (fragmented MP4,
                       over 30 hours) the source's length: each packet that far from
                       where it was due is put there, as the command line does.
  packets untimed      (PES packets with their times, or their DTS, made stuffing) the
                       source's length: the demuxer gives them times from their
                       neighbours', or, for those before a stream's first timed packet,
                       they lie before it, as long as they last.
  stream offset by x   (one stream's times moved) where the clock may restart and x is
                       over 10 s, what the command line's mending makes of the packets
                       (each packet more than 10 s from the last of the file follows
                       it); elsewhere the streams as placed: the latest end.
The pictures and the sound the output must show are the undamaged source's: at the
times the damaged file gives their packets where the damage moved them (jumps, offsets,
mended where the clock may restart), at their own times otherwise.

  timing_fuzz.py --program P [--ffmpeg F --ffprobe Q] cases [--only TEXT]
                                                    the fixed cases (those whose label holds TEXT)
  timing_fuzz.py --program P fuzz [--rounds 2 | --seeds 1-8,12]  damage from fresh seeds,
                                                                 printed first; or those given
  timing_fuzz.py --program P judge    the fixed cases against stand-ins for the program
                                      that spoil its output: each must fail every case it
                                      applies to

Any program named by its path can be judged. A failing case prints its seed and damage;
the same seed makes the same files. Damage that cannot be made of a source is printed
(UNMADE) and counted. A case marked with a fault the program is known to have prints
KNOWN while the fault shows; among the fixed cases, one that passes fails the run until
its mark goes.
"""

import argparse
import concurrent.futures
import json
import os
import random
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import time

from timeline_judge import GATED_TONE, Expect, Held, Likeness, Reference, Tools, origin_of, verdict

CLIP = 2.0


# ---- Sources -----------------------------------------------------------------------

PICTURE = ['-f', 'lavfi', '-i', f'testsrc2=s=160x120:r=30:d={CLIP}']
# A tone whose loudness jumps at times that never repeat a pattern (a gate on a sweep),
# so that where the sound sits against the pictures can be measured.
TONE = ['-f', 'lavfi', '-i', f"aevalsrc=exprs='{GATED_TONE}':s=48000:d={CLIP}"]
H264 = ['-c:v', 'libx264', '-preset', 'ultrafast', '-g', '15']
CONTAINERS = {
    'mp4': ('mp4', H264 + ['-c:a', 'aac', '-movflags', '+faststart']),
    'fmp4': ('mp4', H264 + ['-c:a', 'aac', '-movflags', 'frag_keyframe+empty_moov+default_base_moof']),
    'mov': ('mov', H264 + ['-c:a', 'aac', '-movflags', '+faststart']),
    'mkv': ('mkv', H264 + ['-c:a', 'aac']),
    'webm': ('webm', ['-c:v', 'libvpx', '-deadline', 'realtime', '-cpu-used', '8', '-g', '15', '-c:a', 'libopus']),
    'ts': ('ts', H264 + ['-c:a', 'aac']),
    'ps': ('mpg', ['-c:v', 'mpeg2video', '-g', '15', '-c:a', 'mp2']),
    'flv': ('flv', H264 + ['-c:a', 'aac']),
    'avi': ('avi', ['-c:v', 'mpeg4', '-g', '15', '-c:a', 'libmp3lame']),
}
RESTARTS = {'ts', 'ps'}  # clocks that may restart: jumps over 10 s are mended
MOV = {'mp4', 'mov'}


def source(tools, kind):
    ext, codecs = CONTAINERS[kind]
    path = os.path.join(tools.work, f'source-{kind}.{ext}')
    if not os.path.exists(path):
        tools.make(PICTURE + TONE + codecs, path + '.part.' + ext)
        os.replace(path + '.part.' + ext, path)
    return path


# ---- Byte rewrites -----------------------------------------------------------------

def mp4_boxes(b, start=0, end=None, parents=()):
    end = len(b) if end is None else end
    at = start
    while at + 8 <= end:
        size, kind = struct.unpack('>I4s', b[at:at + 8])
        header = 8
        if size == 1:
            size, header = struct.unpack('>Q', b[at + 8:at + 16])[0], 16
        elif size == 0:
            size = end - at
        if size < header or at + size > end:
            return
        kind = kind.decode('latin1')
        yield at, header, size, kind, parents
        if kind in ('moov', 'trak', 'mdia', 'minf', 'stbl', 'edts', 'mvex', 'moof', 'traf'):
            yield from mp4_boxes(b, at + header, at + size, parents + (kind,))
        at += size


def mp4_timescale(b):
    for at, h, _, kind, _ in mp4_boxes(b):
        if kind == 'mvhd':
            wide = b[at + h] == 1
            return struct.unpack('>I', b[at + h + (20 if wide else 12):][:4])[0]
    raise ValueError('no mvhd')


def mp4_set_durations(b, kinds, value):
    for at, h, _, kind, _ in mp4_boxes(b):
        if kind not in kinds:
            continue
        body = at + h
        wide = b[body] == 1
        skip = (24 if wide else 16) if kind == 'tkhd' else (20 if wide else 12)
        if wide:
            b[body + 4 + skip:body + 12 + skip] = struct.pack('>Q', value)
        else:
            b[body + 4 + skip:body + 8 + skip] = struct.pack('>I', min(value, 0xffffffff))


def mp4_cut_edits(b, value):
    found = False
    for at, h, _, kind, _ in mp4_boxes(b):
        if kind != 'elst':
            continue
        body = at + h
        wide = b[body] == 1
        count = struct.unpack('>I', b[body + 4:body + 8])[0]
        entry = body + 8
        for _ in range(count):
            media = struct.unpack('>q' if wide else '>i', b[entry + (8 if wide else 4):][:8 if wide else 4])[0]
            if media >= 0:  # the entry that shows media, not an empty one
                b[entry:entry + (8 if wide else 4)] = struct.pack('>Q' if wide else '>I', value)
                found = True
                break
            entry += 20 if wide else 12
    return found


def fragment_scale(b, tfdt):
    """The time scale of the track whose fragment holds the tfdt box at the offset."""
    traf = b.rfind(b'traf', 0, tfdt)
    track = struct.unpack('>I', b[b.find(b'tfhd', traf) + 8:][:4])[0]
    for at, h, size, kind, _ in mp4_boxes(b):
        if kind == 'trak':
            inner = {k: (a, hh) for a, hh, _, k, _ in mp4_boxes(b, at + h, at + size, ('trak',))}
            tkhd, mdhd = inner['tkhd'], inner['mdhd']
            tid = struct.unpack('>I', b[tkhd[0] + tkhd[1] + (20 if b[tkhd[0] + tkhd[1]] == 1 else 12):][:4])[0]
            if tid == track:
                wide = b[mdhd[0] + mdhd[1]] == 1
                return struct.unpack('>I', b[mdhd[0] + mdhd[1] + (20 if wide else 12):][:4])[0]
    raise ValueError('no track for the fragment')


def mkv_set_duration(b, value):
    at = b.find(b'\x44\x89')
    if at < 0:
        return False
    if b[at + 2] == 0x88:
        b[at + 3:at + 11] = struct.pack('>d', value)
    elif b[at + 2] == 0x84:
        b[at + 3:at + 7] = struct.pack('>f', value)
    else:
        return False
    return True


def ebml_vint(b, at, keep_marker):
    first = b[at]
    length = 1
    while length <= 8 and not first & (0x80 >> (length - 1)):
        length += 1
    value = first if keep_marker else first & ((0x80 >> (length - 1)) - 1)
    for k in range(1, length):
        value = value << 8 | b[at + k]
    return value, length


def mkv_blocks(b):
    """Offsets of the 16-bit relative time of every SimpleBlock and Block."""
    found = []

    def walk(start, end):
        at = start
        while at < end:
            ident, n = ebml_vint(b, at, True)
            size, m = ebml_vint(b, at + n, False)
            body = at + n + m
            if ident in (0x18538067, 0x1F43B675, 0xA0):  # Segment, Cluster, BlockGroup
                walk(body, min(end, body + size))
            elif ident in (0xA3, 0xA1):  # SimpleBlock, Block
                _, t = ebml_vint(b, body, False)
                found.append(body + t)
            at = body + size

    walk(0, len(b))
    return found


def flv_tags(b):
    at = struct.unpack('>I', b[5:9])[0] + 4
    while at + 11 <= len(b):
        size = int.from_bytes(b[at + 1:at + 4], 'big')
        yield at, b[at]
        at += 11 + size + 4


def flv_time(b, at):
    return int.from_bytes(b[at + 4:at + 7], 'big') | b[at + 7] << 24


def flv_set_time(b, at, ms):
    ms &= 0xffffffff
    b[at + 4:at + 7] = (ms & 0xffffff).to_bytes(3, 'big')
    b[at + 7] = ms >> 24


def flv_set_meta_duration(b, seconds):
    at = b.find(b'duration')
    if at < 0 or b[at + 8] != 0:
        return False
    b[at + 9:at + 17] = struct.pack('>d', seconds)
    return True


def ts_pes(b):
    """(pid, offset of the PES header) of every PES start."""
    for at in range(0, len(b) - 187, 188):
        if b[at] != 0x47 or not b[at + 1] & 0x40:
            continue
        pid = (b[at + 1] & 0x1f) << 8 | b[at + 2]
        payload = at + 4
        if b[at + 3] & 0x20:
            payload += 1 + b[at + 4]
        if payload + 14 <= at + 188 and b[payload:payload + 3] == b'\x00\x00\x01' and b[payload + 3] >= 0xbd:
            yield pid, payload


def ts_shift(b, payload, ticks):
    flags = b[payload + 7] >> 6
    for k in range(2 if flags == 3 else 1 if flags == 2 else 0):
        at = payload + 9 + 5 * k
        value = ((b[at] >> 1) & 7) << 30 | b[at + 1] << 22 | (b[at + 2] >> 1) << 15 | b[at + 3] << 7 | b[at + 4] >> 1
        value = (value + ticks) % (1 << 33)
        b[at] = (b[at] & 0xf1) | ((value >> 30) & 7) << 1
        b[at + 1] = (value >> 22) & 0xff
        b[at + 2] = ((value >> 15) & 0x7f) << 1 | 1
        b[at + 3] = (value >> 7) & 0xff
        b[at + 4] = (value & 0x7f) << 1 | 1


def ts_untime(b, payload):
    """A PES packet's PTS and DTS made stuffing, the header as long as it was."""
    flags = b[payload + 7] >> 6
    size = 10 if flags == 3 else 5 if flags == 2 else 0
    length = b[payload + 8]
    fields = b[payload + 9:payload + 9 + length]
    b[payload + 7] &= 0x3f
    b[payload + 9:payload + 9 + length] = fields[size:] + b'\xff' * size


def ps_times(b):
    """(stream id, start, offset, length) of every PES packet with a PTS, or a PTS and a
    DTS, in an MPEG-1 program stream (what the mpeg muxer writes): where its header's
    stuffing starts, and where its times are and how long."""
    at = 0
    while at + 6 <= len(b):
        if b[at:at + 3] != b'\x00\x00\x01':
            at += 1
            continue
        code = b[at + 3]
        if code == 0xba:  # pack header
            at += 12
            continue
        if code < 0xbb:
            at += 4
            continue
        start, end = at + 6, at + 6 + int.from_bytes(b[at + 4:at + 6], 'big')
        if code == 0xbd or 0xc0 <= code <= 0xef:
            # Stuffing, the buffer size, then the times.
            field = start
            while field < end and b[field] == 0xff:
                field += 1
            if field < end and b[field] >> 6 == 1:
                field += 2
            if field < end and b[field] >> 5 == 1:
                yield code, start, field, 10 if b[field] & 0x10 else 5
        at = end


def ps_untime(b, start, at, size, keep_pts=False):
    """A PES packet's times made stuffing: all of them, or its DTS only."""
    kept = bytes([b[at] & 0x0f | 0x20]) + b[at + 1:at + 5] if keep_pts else b'\x0f'
    buffer_size = bytes(b[start:at]).lstrip(b'\xff')
    b[start:at + size] = b'\xff' * (at + size - start - len(buffer_size) - len(kept)) + buffer_size + kept


def mend_like_the_command_line(packets):
    """The packets' times after the command line's mending (dts_delta_threshold): one
    offset for the file; a stream's first packet more than 10 s from the file's last, or
    a later one more than 10 s from where its stream was due or 0.1 s behind it, moves
    the offset to bring it there."""
    offset, last, due, previous, step, out = 0.0, None, {}, {}, {}, []
    for p in packets:
        raw = p[3] if p[3] is not None else p[2]
        if raw is None or p[1] not in ('video', 'audio'):
            out.append(p)
            continue
        time = raw + offset
        reference = due.get(p[0], last)
        if reference is not None:
            delta = time - reference
            if abs(delta) > 10 or (p[0] in previous and time + 0.1 < previous[p[0]]):
                offset -= delta
                time = reference
        if p[0] in previous and time > previous[p[0]]:
            step[p[0]] = time - previous[p[0]]
        previous[p[0]] = time
        due[p[0]] = time + (p[4] or step.get(p[0], 0))
        last = time
        out.append((p[0], p[1], None if p[2] is None else p[2] - raw + time, time, *p[4:]))
    return out


# ---- Damages -----------------------------------------------------------------------
# Each takes the tools, the container kind, the honest source and a random generator,
# and returns (description, damaged file, Expect): what the damaged file holds, the
# reference its output's pictures and sound are judged against, and whether too little
# may be left to convert. It raises Unmade where the damage cannot be made of this
# source; KINDS names the containers each applies to.

class Unmade(Exception):
    pass


def fmp4_list_more(b, times=3):
    """The pictures' run of the last fragment lists each of its samples `times` times: the
    samples it adds lie past the fragment's data, at the file's end, and their times run
    on after the media. The boxes that hold the run, and the data offsets of every run of
    the fragment, grow with it."""
    boxes = list(mp4_boxes(b))
    moof = [x for x in boxes if x[3] == 'moof'][-1]
    inside = [x for x in boxes if moof[0] < x[0] < moof[0] + moof[2]]
    runs = [x for x in inside if x[3] == 'trun']
    run, traf = runs[0], [x for x in inside if x[3] == 'traf'][0]
    at = run[0]
    flags = int.from_bytes(b[at + 9:at + 12], 'big')
    count = struct.unpack('>I', b[at + 12:at + 16])[0]
    entries = at + 16 + (4 if flags & 1 else 0) + (4 if flags & 4 else 0)
    size = 4 * sum(1 for bit in (0x100, 0x200, 0x400, 0x800) if flags & bit)
    added = b[entries:entries + size * count] * (times - 1)
    b[entries + size * count:entries + size * count] = added
    struct.pack_into('>I', b, at + 12, count * times)
    for box in (run, traf, moof):
        struct.pack_into('>I', b, box[0], struct.unpack('>I', b[box[0]:box[0] + 4])[0] + len(added))
    for other in runs:
        where = other[0] + (len(added) if other[0] > at else 0)
        if int.from_bytes(b[where + 9:where + 12], 'big') & 1:
            offset = struct.unpack('>i', b[where + 16:where + 20])[0]
            struct.pack_into('>i', b, where + 16, offset + len(added))


def rewrite(tools, src, name, edit):
    b = bytearray(open(src, 'rb').read())
    if edit(b) is False:
        raise Unmade(f'nothing in {os.path.basename(src)} to rewrite')
    path = os.path.join(tools.work, name)
    open(path, 'wb').write(b)
    return path


def remux(tools, src, name, args):
    ext = os.path.splitext(src)[1]
    path = os.path.join(tools.work, name + ext)
    try:
        tools.make(['-i', src, '-map', '0', '-c', 'copy', *args], path)
    except subprocess.CalledProcessError as error:
        raise Unmade(f'the remux failed: {error.stderr.strip()[-200:]}') from None
    return path


_packets = {}


def packets_of(tools, path):
    """The packets of a file that does not change (the sources), read once."""
    if path not in _packets:
        _packets[path] = tools.packets(path)
    return _packets[path]


def as_made(tools, src, kind=None):
    """The source as made: what it holds (its times mended where the clock may restart),
    and its pictures and sound as the command line makes them."""
    packets = packets_of(tools, src)
    if kind in RESTARTS:
        packets = mend_like_the_command_line(packets)
    return Expect(Held.of(packets), lambda: Reference.of_file(tools, src))


def d_truncate(tools, kind, src, rng, tag, fraction=None):
    fraction = fraction if fraction is not None else rng.uniform(0.3, 0.95)
    size = os.path.getsize(src)
    cut = int(size * fraction)
    packets = packets_of(tools, src)
    origin = origin_of(packets)
    whole = [p for p in packets if p[6] >= 0 and p[6] + p[5] * 1.05 + 1024 <= cut]
    begun = [p for p in packets if 0 <= p[6] < cut]
    path = rewrite(tools, src, f'{tag}.{kind}', lambda b: b.__delitem__(slice(cut, None)))
    held = Held.of(whole, origin, upto=begun)
    # A kind whose packets are all past the cut is not held at all: its end may be none.
    held.video = held.video or (0.0, 0.0)
    return f'truncated at {fraction:.3f}', path, Expect(held, lambda: Reference.of_file(tools, src), may_refuse=True)


def d_headers(tools, kind, src, rng, tag, factor=None):
    factor = factor if factor is not None else rng.choice([0.25, 0.5, 1e6])
    if kind in MOV:
        # The movie header alone shorter is not a cut: longer claims in every header.
        factor = 1e6
        edit = lambda b: mp4_set_durations(b, ('mvhd', 'mdhd', 'tkhd'), int(0xfffffff0))
    elif kind == 'fmp4':
        edit = lambda b: mp4_set_durations(b, ('mdhd',), int(0xfffffff0) if factor > 1 else 1000)
    elif kind in ('mkv', 'webm'):
        edit = lambda b: mkv_set_duration(b, CLIP * 1000 * factor)
    elif kind == 'flv':
        edit = lambda b: flv_set_meta_duration(b, CLIP * factor)
    else:
        def edit(b):
            count = lambda n: max(1, min(int(n * factor), 0xffffffff)).to_bytes(4, 'little')
            m = b.find(b'avih')
            b[m + 24:m + 28] = count(60)
            at = b.find(b'strh')
            while at >= 0:
                b[at + 40:at + 44] = count(60 if b[at + 8:at + 12] == b'vids' else 84)
                at = b.find(b'strh', at + 4)
    path = rewrite(tools, src, f'{tag}.{kind}', edit)
    return f'header durations x{factor:g}', path, as_made(tools, src)


def d_edit_cut(tools, kind, src, rng, tag, cut=None):
    cut = cut if cut is not None else round(rng.uniform(0.5, 1.8), 2)

    def edit(b):
        scale = mp4_timescale(b)
        if not mp4_cut_edits(b, int(cut * scale)):
            return False
        mp4_set_durations(b, ('mvhd',), int(cut * scale))

    path = rewrite(tools, src, f'{tag}.{kind}', edit)
    # The file's own cut: every stream ends there, each within its last sample.
    made = Held.of(packets_of(tools, src))
    frame = lambda kind: max(p[4] for p in packets_of(tools, src) if p[1] == kind)
    held = Held((cut, cut), (cut - frame('video'), cut), (cut - frame('audio'), cut) if made.audio else None)
    return f'edit lists cut to {cut} s', path, Expect(held, lambda: Reference.of_file(tools, src))


def d_durations(tools, kind, src, rng, tag, value=None):
    value = value if value is not None else rng.choice(['0', 'DURATION*100000', '-DURATION'])
    path = remux(tools, src, tag, ['-bsf', f'setts=duration={value}'])
    return f'sample durations {value}', path, as_made(tools, src)


def d_timescale(tools, kind, src, rng, tag, scale=None):
    scale = scale if scale is not None else rng.choice([90, 600, 1000000, 2000000000])
    path = remux(tools, src, tag, ['-video_track_timescale', str(scale)])
    return f'video time scale {scale}', path, as_made(tools, src)


def moved(tools, kind, src, path):
    """What a damaged file whose packets are the source's at other times holds, and the
    source's pictures and sound at those times: as the command line's mending makes them
    where the clock may restart."""
    packets = tools.packets(path)
    if kind in RESTARTS:
        packets = mend_like_the_command_line(packets)
    return Expect(Held.of(packets), lambda: Reference.moved(tools, src, packets, packets_of(tools, src)))


def d_jump(tools, kind, src, rng, tag, at=None, by=None):
    at = at if at is not None else round(rng.uniform(0.3, 1.7), 2)
    by = by if by is not None else rng.choice([3.0, 30.0, 5000.0] if kind in RESTARTS else [3.0, 7.0])
    ts = f'if(gte(TS*TB\\,{at})\\,TS+{by}/TB\\,TS)'
    path = remux(tools, src, tag, ['-bsf', f'setts=pts={ts.replace("TS", "PTS")}:dts={ts.replace("TS", "DTS")}'])
    # The program stream muxer buffers and reorders what it is given: where the clock
    # may restart, what the file holds is what mending its packets makes of them.
    # Elsewhere the data says: a still picture for x.
    return f'jump forward {by} s at {at} s', path, moved(tools, kind, src, path)


def d_bytes_timing(tools, kind, src, rng, tag, mode=None, by=None, pick=None):
    """Byte rewrites of TS, FLV and Matroska times: one packet out of line, a jump back."""
    mode = mode or rng.choice(['ahead', 'behind'] if kind in ('mkv', 'webm') else ['ahead', 'behind', 'back'])
    if kind == 'ts':
        by = by if by is not None else rng.choice([60.0, 3000.0])
        ticks = int((by if mode == 'ahead' else -by) * 90000)

        def edit(b):
            starts = list(ts_pes(b))
            if mode == 'back':
                for _, payload in starts[len(starts) // 2:]:
                    ts_shift(b, payload, ticks)
            else:
                ts_shift(b, starts[rng.randrange(len(starts) // 4, len(starts) * 3 // 4)][1], ticks)
    elif kind == 'flv':
        by = by if by is not None else rng.choice([60.0, 3000.0])

        def edit(b):
            tags = [t for t in flv_tags(b) if t[1] in (8, 9)]
            if mode == 'back':
                # From the middle on every tag's time goes back: before the start, so the
                # times wrap round the 32-bit clock.
                for at, _ in tags[len(tags) // 2:]:
                    flv_set_time(b, at, flv_time(b, at) - int(by * 1000))
            else:
                at = tags[rng.randrange(len(tags) // 4, len(tags) * 3 // 4)][0]
                flv_set_time(b, at, flv_time(b, at) + int((by if mode == 'ahead' else -by) * 1000))
    elif kind in ('mkv', 'webm'):
        by = 32.767

        def edit(b):
            blocks = mkv_blocks(b)
            at = blocks[rng.randrange(len(blocks) // 4, len(blocks) * 3 // 4)]
            b[at:at + 2] = struct.pack('>h', 32767 if mode == 'ahead' else -32768)
    else:
        # A fragment's base decode time: all its samples move together, so farther than
        # the 30 hours past which a packet out of place is put where it was due.
        by = 200000.0

        def edit(b):
            times = [at for at, _, _, box, _ in mp4_boxes(b) if box == 'tfdt']
            if len(times) < 3:
                return False
            if pick is None:
                chosen = times[len(times) // 2:] if mode == 'back' else [times[rng.randrange(1, len(times) - 1)]]
            else:
                chosen = [times[pick]]
            for at in chosen:
                wide = b[at + 8] == 1
                fmt = '>Q' if wide else '>I'
                width = 8 if wide else 4
                value = struct.unpack(fmt, b[at + 12:at + 12 + width])[0]
                shift = int(by * fragment_scale(b, at))
                value = (value + (-shift if mode in ('back', 'behind') else shift)) % (1 << (8 * width))
                b[at + 12:at + 12 + width] = struct.pack(fmt, value)
    path = rewrite(tools, src, f'{tag}.{kind}', edit)
    what = ('one packet ' if kind != 'fmp4' else 'one fragment ') + mode if mode != 'back' else 'jump back'
    # A packet that far out of line is damage: the source as made, on its own times.
    expect = as_made(tools, src)
    return f'{what} by {by} s', path, expect


def d_offset(tools, kind, src, rng, tag, by=None):
    """One stream's times moved: by the demuxer's offset on remux, or TS bytes."""
    by = by if by is not None else rng.choice([0.5, 3.0, 40.0, 5940.0] if kind in RESTARTS else [0.5, 3.0])
    ext = os.path.splitext(src)[1]
    path = os.path.join(tools.work, tag + ext)
    if kind == 'ts':
        pids = {}

        def edit(b):
            starts = list(ts_pes(b))
            for pid, _ in starts:
                pids.setdefault(pid, len(pids))
            second = sorted(pids, key=pids.get)[-1]
            for pid, payload in starts:
                if pid == second:
                    ts_shift(b, payload, int(by * 90000))

        path = rewrite(tools, src, f'{tag}.ts', edit)
    else:
        try:
            tools.make(['-i', src, '-itsoffset', str(by), '-i', src, '-map', '0:v', '-map', '1:a', '-c', 'copy'], path)
        except subprocess.CalledProcessError as error:
            raise Unmade(f'the remux failed: {error.stderr.strip()[-200:]}') from None
    return f'sound offset by {by} s', path, moved(tools, kind, src, path)


ALL = set(CONTAINERS)
KINDS = {
    d_truncate: ALL,
    d_headers: ALL - RESTARTS,
    d_edit_cut: MOV,
    d_durations: ALL,
    d_timescale: MOV,
    d_jump: ALL,
    d_bytes_timing: {'ts', 'flv', 'mkv', 'webm', 'fmp4'},
    d_offset: ALL,
}


# ---- Running the program -----------------------------------------------------------

def judge(tools, case):
    """None where the program did what it must with the case's file; else what is wrong."""
    label, path, expect = case
    out = path + '.out.mp4'
    held = expect.held
    bound = max(20.0, 10 * held.whole[1])
    began = time.monotonic()
    try:
        run = subprocess.run([tools.program, path, out, '--profile', 'camera'], capture_output=True, text=True,
                             timeout=bound)
    except subprocess.TimeoutExpired:
        return f'{label}: still running after {bound:.0f} s ({held!r})'
    finally:
        took = time.monotonic() - began
    try:
        found = verdict(tools, path, out, run.returncode, run.stdout, run.stderr, expect)
    finally:
        if os.path.exists(out):
            os.remove(out)
    return f'{label}: {found} ({took:.1f} s)' if found else None


def run_cases(tools, cases, jobs, unmade=(), strict=True):
    """Judges every case. A case marked with a fault the program is known to have may
    show it; strict, it must, so that the mark goes when the fault does."""
    failures = 0
    with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
        for case, verdict_ in zip(cases, pool.map(lambda c: judge(tools, c), cases)):
            known = case[2].known
            if verdict_ and known:
                print('KNOWN', verdict_, f'({known})', flush=True)
            elif verdict_:
                failures += 1
                print('FAIL', verdict_, f'[{case[1]}]', flush=True)
            elif known and strict:
                failures += 1
                print('MENDED', f'{case[0]} passes: its mark ({known}) goes', flush=True)
    for label, why in unmade:
        print('UNMADE', f'{label}: {why}', flush=True)
    print(f'{len(cases)} cases, {failures} failed, {len(unmade)} could not be made', flush=True)
    return failures + len(unmade)


def fuzz_cases(tools, seeds):
    """Three damages of each container for each seed, drawn from those that apply to it;
    (cases, [(label, why) of each damage that could not be made])."""
    cases, unmade = [], []
    for seed in seeds:
        for kind in CONTAINERS:
            rng = random.Random(f'{seed}-{kind}')
            src = source(tools, kind)
            for damage in rng.sample([d for d in KINDS if kind in KINDS[d]], 3):
                label = f'seed {seed} {kind}: {damage.__name__[2:]}'
                try:
                    what, path, expect = damage(tools, kind, src, rng, f'seed{seed}-{kind}-{damage.__name__[2:]}')
                except Unmade as why:
                    unmade.append((label, str(why)))
                    continue
                cases.append((f'seed {seed} {kind}: {what}', path, expect))
    return cases, unmade


def fixed_cases(tools):
    """The shapes found in the wild, and what is legitimate and must stay whole."""
    cases = []

    def add(label, case):
        cases.append((f'{label}: {case[0]}', *case[1:]))

    rng = random.Random(0)
    for kind in ('mp4', 'mov'):
        add(f'truncated {kind}', d_truncate(tools, kind, source(tools, kind), rng, f'fixed-truncated', 0.45))
    # An AVI cut short whose header lengths are shorter than its data.
    avi = d_headers(tools, 'avi', source(tools, 'avi'), rng, 'fixed-avi-short', 0.5)[1]
    add('AVI cut short, short header', d_truncate(tools, 'avi', avi, rng, 'fixed-avi-short-cut', 0.8))
    add('FLV metadata shorter', d_headers(tools, 'flv', source(tools, 'flv'), rng, 'fixed-flv-meta', 0.5))
    add('Matroska Duration shorter', d_headers(tools, 'mkv', source(tools, 'mkv'), rng, 'fixed-mkv-short', 0.5))
    # Pre-roll before an edit list's start, the movie header as long as the pre-roll.
    preroll = os.path.join(tools.work, 'fixed-preroll.mp4')
    tools.make(['-ss', '0.47', '-i', source(tools, 'mp4'), '-t', '0.53', '-c', 'copy'], preroll)
    add('pre-roll before the edit', ('pre-roll, long movie header',
                                     rewrite(tools, preroll, 'fixed-preroll-long.mp4',
                                             lambda b: mp4_set_durations(b, ('mvhd',), 1033)),
                                     Expect(Held.exactly(0.533),
                                            lambda: Reference.of_file(tools, preroll))))
    # A program stream far from zero: the reading must see the times the measure saw.
    ps = os.path.join(tools.work, 'fixed-late.mpg')
    tools.make(PICTURE + TONE + CONTAINERS['ps'][1] + ['-output_ts_offset', '139'], ps)
    add('program stream at 139 s', ('late clock', ps, as_made(tools, ps)))
    # Packets that a demuxer which has not looked ahead times from 0, 139 s before the
    # rest: the first sound packet with no time of its own; B-frames whose PES headers
    # carry a PTS only, so that the first picture has no DTS.
    def untime_first_sound(b):
        first = next((where for code, *where in ps_times(b) if 0xc0 <= code <= 0xdf), None)
        if first is None:
            return False
        ps_untime(b, *first)

    def no_dts(b):
        both = [where for *where, size in ps_times(b) if size == 10]
        for _, start, at in both:
            ps_untime(b, start, at, 10, keep_pts=True)
        return bool(both)

    reordered = os.path.join(tools.work, 'fixed-late-reordered.mpg')
    tools.make(PICTURE + TONE + CONTAINERS['ps'][1] + ['-bf', '2', '-output_ts_offset', '139'], reordered)
    for label, src, edit, name in (('first sound packet untimed', ps, untime_first_sound, 'fixed-late-untimed.mpg'),
                                   ('B-frames with a PTS only', reordered, no_dts, 'fixed-late-no-dts.mpg')):
        add(f'program stream at 139 s, {label}', ('late clock', rewrite(tools, src, name, edit), as_made(tools, src)))
    # A transport stream whose first eight video and eight sound PES packets carry no
    # time (a time is due only every 0.7 s): those packets are media before the first
    # timed one, a frame each. With the muxer's usual packing that is every sound packet;
    # with one sound frame a packet the sound's first timed packet comes later.
    def untime_first(b):
        seen = {}
        for pid, payload in ts_pes(b):
            seen[pid] = seen.get(pid, 0) + 1
            if seen[pid] <= 8:
                ts_untime(b, payload)

    framed = os.path.join(tools.work, 'fixed-ts-framed.ts')
    tools.make(PICTURE + TONE + CONTAINERS['ts'][1] + ['-pes_payload_size', '0'], framed)
    for label, src, name, known in (
            ('all sound untimed', source(tools, 'ts'), 'fixed-ts-untimed.ts', None),
            ('one sound frame a packet', framed, 'fixed-ts-framed-untimed.ts', None)):
        expect = as_made(tools, src)
        expect.held.whole = (CLIP, expect.held.whole[1])
        expect.known = known
        add(f'TS whose first packets are untimed, {label}', ('leading packets untimed',
                                                              rewrite(tools, src, name, untime_first), expect))
    add('sound 99 minutes from the pictures in TS', d_offset(tools, 'ts', source(tools, 'ts'), rng, 'fixed-ts-far', 5940.0))
    add('one TS packet far ahead', d_bytes_timing(tools, 'ts', source(tools, 'ts'), rng, 'fixed-ts-ahead', 'ahead', 3000.0))
    # The packet far ahead followed by one with no time: the packet after that decides,
    # for the measure and the reading alike.
    def ahead_then_untimed(b):
        starts = [payload for pid, payload in ts_pes(b) if pid == next(ts_pes(b))[0]]
        middle = len(starts) // 2
        ts_shift(b, starts[middle], 3000 * 90000)
        ts_untime(b, starts[middle + 1])

    add('one TS packet far ahead, the next untimed',
        ('one packet ahead, one untimed', rewrite(tools, source(tools, 'ts'), 'fixed-ts-ahead-untimed.ts',
                                                  ahead_then_untimed), as_made(tools, source(tools, 'ts'))))
    add('one FLV packet far ahead', d_bytes_timing(tools, 'flv', source(tools, 'flv'), rng, 'fixed-flv-ahead', 'ahead', 3000.0))
    # The fuzzer's finds: one fragment 55 hours ahead held a job open for hours; fragments
    # far back had their length added up short, and it stood.
    for mode in ('ahead', 'back'):
        add(f'fragmented MP4 {mode}', d_bytes_timing(tools, 'fmp4', source(tools, 'fmp4'), rng, f'fixed-fmp4-{mode}', mode))
    # A fragment that lists more samples than its data holds, their times running on
    # after the media, and a fragmented file cut inside its fragment: what the data
    # holds is the media, as for the movie's own index.
    fmp4 = source(tools, 'fmp4')
    add('fragmented MP4 listing more than its data', ('last fragment listing three times its samples',
                                                      rewrite(tools, fmp4, 'fixed-fmp4-lists-more.mp4',
                                                              fmp4_list_more), as_made(tools, fmp4)))
    add('fragmented MP4 cut', d_truncate(tools, 'fmp4', fmp4, rng, 'fixed-fmp4-cut', 0.6))
    # The sound's first fragment far behind, and first in the file: the start of the
    # timeline, not the first packet, is what a stream far from it is placed against.
    add('fragmented MP4 sound behind',
        d_bytes_timing(tools, 'fmp4', source(tools, 'fmp4'), rng, 'fixed-fmp4-sound-behind', 'behind', pick=1))
    # With no shorter Duration to stand in for the data, the packet far ahead would end it.
    long_mkv = d_headers(tools, 'mkv', source(tools, 'mkv'), rng, 'fixed-mkv-long', 1e6)[1]
    add('one Matroska packet far ahead', d_bytes_timing(tools, 'mkv', long_mkv, rng, 'fixed-mkv-ahead', 'ahead'))
    add('one Matroska packet far behind', d_bytes_timing(tools, 'mkv', source(tools, 'mkv'), rng, 'fixed-mkv-behind', 'behind'))

    # Legitimate: a TS whose clock restarts once (two programmes back to back).
    first = os.path.join(tools.work, 'fixed-programme1.ts')
    second = os.path.join(tools.work, 'fixed-programme2.ts')
    tools.make(PICTURE + TONE + CONTAINERS['ts'][1] + ['-output_ts_offset', '100'], first)
    tools.make(PICTURE + TONE + CONTAINERS['ts'][1], second)
    both = os.path.join(tools.work, 'fixed-restart.ts')
    with open(both, 'wb') as out:
        out.write(open(first, 'rb').read() + open(second, 'rb').read())
    add('TS clock restarting once', ('two programmes', both, as_made(tools, both, 'ts')))
    # A still picture under a minute of sound (the hour is in the reading tests).
    still = os.path.join(tools.work, 'fixed-still.mkv')
    tools.make(['-f', 'lavfi', '-i', 'color=red:s=64x48:r=1/60:d=60', '-f', 'lavfi', '-i', 'anullsrc=r=8000:cl=mono',
                '-t', '60', '-c:v', 'libx264', '-preset', 'ultrafast', '-c:a', 'aac'], still)
    # Its sound's last packet runs past the 60 s with the encoder's padding.
    add('still picture under sound', ('one picture, 60 s of sound', still, as_made(tools, still)))
    # A silent screen recording: pictures at 0, 30 and 60 s, each far from the one
    # before it, none out of line.
    screen = os.path.join(tools.work, 'fixed-screen.mkv')
    tools.make(['-f', 'lavfi', '-i', 'testsrc2=s=64x48:r=1:d=61', '-vf', "select='not(mod(n\\,30))'",
                '-fps_mode', 'vfr', '-c:v', 'libx264', '-preset', 'ultrafast'], screen)
    add('screen recording', ('a picture every 30 s', screen, as_made(tools, screen)))
    return cases


def parse_seeds(text):
    seeds = []
    for part in text.split(','):
        low, _, high = part.partition('-')
        seeds.extend(range(int(low), int(high or low) + 1))
    return seeds


# ---- The judge on wrong programs ---------------------------------------------------
# Stand-ins that run the real program and then spoil what it wrote, keeping its lines
# and its status: the judge must fail every case each one applies to.

SPOILERS = {
    # The pictures cut to half their length, the sound kept whole.
    'video-cut-in-half': 'every case',
    # The first picture held for the whole length, the sound kept.
    'frozen-picture': 'every case whose pictures move',
    # Every job refused: status 1, one line, no file.
    'every-job-refused': 'every case',
    # The sound track dropped.
    'sound-dropped': 'every case with sound',
}


def spoil(kind, program, ffmpeg, ffprobe, args):
    """Runs the program as a stand-in that spoils its output; returns the exit status."""
    if kind == 'every-job-refused':
        sys.stderr.write('cannot open the media: refused by the stand-in\n')
        return 1
    run = subprocess.run([program, *args], capture_output=True, text=True)
    sys.stdout.write(run.stdout)
    sys.stderr.write(run.stderr)
    out = args[1]
    if run.returncode != 0 or not os.path.exists(out):
        return run.returncode
    spoiled = out + '.spoiled.mp4'
    duration = json.loads(subprocess.run([ffprobe, '-v', 'error', '-show_entries', 'format=duration', '-of', 'json',
                                          out], capture_output=True, text=True).stdout)['format']['duration']
    base = [ffmpeg, '-nostdin', '-y', '-v', 'error']
    if kind == 'video-cut-in-half':
        command = base + ['-t', str(float(duration) / 2), '-i', out, '-i', out, '-map', '0:v', '-map', '1:a?',
                          '-c', 'copy', spoiled]
    elif kind == 'frozen-picture':
        command = base + ['-i', out, '-filter_complex',
                          f'[0:v]trim=end_frame=1,tpad=stop_mode=clone:stop_duration={duration}[v]',
                          '-map', '[v]', '-map', '0:a?', '-c:a', 'copy', '-c:v', 'libx264', '-preset', 'ultrafast',
                          '-t', duration, spoiled]
    else:
        command = base + ['-i', out, '-map', '0:v', '-c', 'copy', spoiled]
    subprocess.run(command, check=True)
    os.replace(spoiled, out)
    return run.returncode


def applies(kind, tools, case):
    """Whether a spoiling must make the judge fail the case."""
    _, path, expect = case
    if kind == 'sound-dropped':
        return expect.held.audio is not None
    if kind == 'frozen-picture':
        # Pictures that move: the source's first and last pictures differ.
        pictures = Reference.of_file(tools, path).pictures
        return len(pictures) > 1 and Likeness()(pictures[0][1], pictures[-1][1]) < 0.9
    return True


def check_the_judge(tools, cases, jobs, args):
    """Runs the cases against each stand-in; every case a spoiling applies to must fail."""
    me = os.path.abspath(__file__)
    missed = 0
    for kind, where in SPOILERS.items():
        stand_in = os.path.join(tools.work, f'stand-in-{kind}')
        with open(stand_in, 'w') as script:
            script.write(f'#!/bin/sh\nexec {sys.executable} {me} spoil {tools.ffmpeg} {tools.ffprobe} {kind} '
                         f'{tools.program} "$@"\n')
        os.chmod(stand_in, 0o755)
        spoiled = Tools(stand_in, tools.ffmpeg, tools.ffprobe, tools.work)
        due = [c for c in cases if applies(kind, tools, c)]
        with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
            verdicts = list(pool.map(lambda c: judge(spoiled, c), due))
        passed = [c[0] for c, v in zip(due, verdicts) if v is None]
        print(f'{kind}: {len(due) - len(passed)} of the {len(due)} cases it applies to ({where}) fail', flush=True)
        for label in passed:
            print(f'MISSED {kind}: {label}', flush=True)
        missed += len(passed)
    return missed


def main():
    parser = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    parser.add_argument('--program')
    parser.add_argument('--ffmpeg', default=shutil.which('ffmpeg'))
    parser.add_argument('--ffprobe', default=shutil.which('ffprobe'))
    parser.add_argument('--jobs', type=int, default=2)
    parser.add_argument('--keep', help='a folder to keep the files in')
    parser.add_argument('mode', choices=['cases', 'fuzz', 'judge'])
    parser.add_argument('--seeds', help='seeds to replay (1-8,12); fresh ones by default')
    parser.add_argument('--rounds', type=int, default=2, help='how many fresh seeds')
    parser.add_argument('--only', help='the fixed cases whose label holds this text')
    if sys.argv[1:2] == ['spoil']:
        # spoil FFMPEG FFPROBE KIND PROGRAM ARGS...: a stand-in's run (check_the_judge).
        ffmpeg, ffprobe, kind, program, *job = sys.argv[2:]
        return spoil(kind, program, ffmpeg, ffprobe, job)
    args = parser.parse_args()
    if not args.program:
        parser.error('--program is needed')
    work = args.keep or tempfile.mkdtemp(prefix='timing-fuzz.')
    os.makedirs(work, exist_ok=True)
    try:
        tools = Tools(os.path.abspath(args.program), args.ffmpeg, args.ffprobe, work)
        if args.mode == 'fuzz':
            seeds = parse_seeds(args.seeds) if args.seeds else random.SystemRandom().sample(range(1, 10 ** 6),
                                                                                           args.rounds)
            print(f'seeds {",".join(map(str, seeds))} (replay with --seeds)', flush=True)
            cases, unmade = fuzz_cases(tools, seeds)
            return 1 if run_cases(tools, cases, args.jobs, unmade, strict=False) else 0
        cases = [c for c in fixed_cases(tools) if not args.only or args.only in c[0]]
        if args.mode == 'judge':
            return 1 if check_the_judge(tools, cases, args.jobs, args) else 0
        return 1 if run_cases(tools, cases, args.jobs) else 0
    finally:
        if not args.keep:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == '__main__':
    sys.exit(main())
