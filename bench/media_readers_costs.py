#!/usr/bin/env python3
"""What each reader of untrusted media spends on each crafted file without the media judge and with it.

usage: media_readers_costs.py <build folder> [seconds a run may take, default 120]

Builds nothing: needs <build folder>/bin/media_readers (ninja media_readers) and bin/media-judge. Makes the
crafted files (the bytes of tests/support/CostlyMedia.h, through media_judge_costs.py) and honest ones
(with ffmpeg), then runs every reader on every file as a process of its own (bin/media_readers), at most
two at once:
  before: --unjudged, the judge a stand-in that allows everything (the checks before it still run);
  after:  the media judge.
Each run's wall time and peak resident memory come from wait4: the memory is the largest of the run's
process and every child it reaped (the judge, ffmpeg), marked "c" when a child's was the largest. A run
is killed at the time limit (">=" the limit, killed) and its address space capped at 3 GB, children
included; a run that says an allocation failed is "over 3 GB", one that dies of any other signal (a
parser's recursion past the stack) "crashed". The ratio is the time before over the time after (above 1 =
the judge saves time).
"""
import concurrent.futures
import os
import re
import resource
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import media_judge_costs as costs  # noqa: E402  (the crafted files' bytes)

READERS = ['check', 'play', 'poster', 'convert', 'extract', 'mixer', 'recovery']
ADDRESS_SPACE_BYTES = 3 << 30


def write_bytes(folder, name, data, hole=0):
    return costs.write(folder, name, data, hole)


def ffmpeg(*args):
    subprocess.run(['ffmpeg', '-v', 'error', '-nostdin', '-y'] + list(args), check=True)


def boxes_of(data):
    """The top-level MP4 boxes of data, each with its header."""
    found = []
    at = 0
    while at < len(data):
        size = struct.unpack('>I', data[at:at + 4])[0]
        found.append(data[at:at + size])
        at += size
    return found


def mp4_box(kind, payload):
    return struct.pack('>I', 8 + len(payload)) + kind + payload


def trun_before_fragments(fragmented, out, samples):
    """A fragmented MP4 with, before its first fragment, one moof whose trun names samples samples in 12
    bytes (size and duration from the tfhd defaults, no field a sample), then an mdat whose body is a hole
    as large as those samples: the file holds every byte its tables name."""
    tfhd = mp4_box(b'tfhd', struct.pack('>I', 0x020038) + struct.pack('>IIII', 1, 1, 1, 0x02000000))
    tfdt = mp4_box(b'tfdt', struct.pack('>I', 0x01000000) + struct.pack('>Q', 10**6))
    trun = mp4_box(b'trun', struct.pack('>II', 0, samples))
    moof = mp4_box(b'moof', mp4_box(b'mfhd', struct.pack('>II', 0, 999)) + mp4_box(b'traf', tfhd + tfdt + trun))
    hole = samples + 16
    boxes = [b for b in boxes_of(open(fragmented, 'rb').read()) if b[4:8] != b'mfra']
    first = next(i for i, b in enumerate(boxes) if b[4:8] == b'moof')
    with open(out, 'wb') as f:
        f.write(b''.join(boxes[:first]) + moof + struct.pack('>I', 1) + b'mdat' + struct.pack('>Q', 16 + hole))
        f.seek(hole, 1)
        f.write(b''.join(boxes[first:]))
    return out


def mp4_nested_in_moov(movie, out, kind, depth):
    """movie (its moov last, as ffmpeg writes it, so no sample offset moves) with a box of kind inside a box
    of kind ... depth deep at the end of its moov."""
    boxes = boxes_of(open(movie, 'rb').read())
    assert boxes[-1][4:8] == b'moov'
    nest = b''.join(struct.pack('>I', 8 * (depth - k)) + kind for k in range(depth))
    moov = boxes[-1]
    with open(out, 'wb') as f:
        f.write(b''.join(boxes[:-1]) + struct.pack('>I', len(moov) + len(nest)) + b'moov' + moov[8:] + nest)
    return out


def ogg_crc_table():
    table = []
    for i in range(256):
        r = i << 24
        for _ in range(8):
            r = ((r << 1) ^ 0x04c11db7) if r & 0x80000000 else (r << 1)
        table.append(r & 0xffffffff)
    return table


OGG_CRC_TABLE = ogg_crc_table()


def ogg_crc(data):
    r = 0
    for x in data:
        r = ((r << 8) & 0xffffffff) ^ OGG_CRC_TABLE[((r >> 24) ^ x) & 0xff]
    return r


def ogg_pages(data):
    pages = []
    at = 0
    while at < len(data):
        assert data[at:at + 4] == b'OggS'
        segments = data[at + 26]
        size = 27 + segments + sum(data[at + 27:at + 27 + segments])
        pages.append(bytes(data[at:at + size]))
        at += size
    return pages


def chained_opus(opus, out, streams):
    """streams Opus streams one after another (a chained Ogg), each its header pages and one page of a
    single 1-byte packet (20 ms, no frame data), each with its own serial number: 150 bytes a stream."""
    pages = ogg_pages(open(opus, 'rb').read())
    last = bytearray(pages[2][:27])
    last[5] = 4                                 # last page of its stream
    last[6:14] = struct.pack('<Q', 960)         # granule position
    last[18:22] = struct.pack('<I', 2)          # page number
    last[26] = 1                                # one segment
    stream = [pages[0], pages[1], bytes(last) + b'\x01' + b'\xf8']
    with open(out, 'wb') as f:
        for k in range(streams):
            for page in stream:
                page = bytearray(page)
                page[14:18] = struct.pack('<I', 0x1000 + k)
                page[22:26] = bytes(4)
                page[22:26] = struct.pack('<I', ogg_crc(page))
                f.write(page)
    return out


def matroska_nested_chapters(live, out, depth):
    """live (a Matroska file of unknown segment size) with, before its first Cluster, Chapters holding one
    EditionEntry of ChapterAtoms nested depth deep, each with a ChapterUID (8-byte sizes: 14 bytes a
    level)."""
    def element(ident, body):
        return ident + b'\x01' + len(body).to_bytes(7, 'big') + body
    data = open(live, 'rb').read()
    cluster = data.find(b'\x1f\x43\xb6\x75')
    uid = b'\x73\xc4\x81\x01'
    atom = element(b'\xb6', uid)
    for _ in range(depth - 1):
        atom = element(b'\xb6', uid + atom)
    chapters = element(b'\x10\x43\xa7\x70', element(b'\x45\xb9', atom))
    with open(out, 'wb') as f:
        f.write(data[:cluster] + chapters + data[cluster:])
    return out


def flv_nested_metadata(flv, out, depth):
    """flv with, after its header, a script tag "onMetaData" whose value is an AMF0 object holding an object
    ... depth deep (7 bytes a level)."""
    data = open(flv, 'rb').read()
    assert data[:3] == b'FLV'
    header = struct.unpack('>I', data[5:9])[0]
    body = b'\x02\x00\x0aonMetaData' + b'\x03\x00\x01a' * depth + b'\x05' + b'\x00\x00\x09' * depth
    tag = bytes([18]) + len(body).to_bytes(3, 'big') + bytes(7) + body
    with open(out, 'wb') as f:
        f.write(data[:header + 4] + tag + struct.pack('>I', len(tag)) + data[header + 4:])
    return out


def flac_without_length(folder, out, hours):
    """hours of 8-channel 96 kHz silence as FLAC written to a pipe (no sample count in its STREAMINFO, so
    nothing gives its length): one hour's frames, repeated."""
    with open(os.path.join(folder, 'flac-1h.flac'), 'wb') as pipe:
        subprocess.run(['ffmpeg', '-v', 'error', '-nostdin', '-f', 'lavfi', '-i', 'anullsrc=r=96000:cl=7.1',
                        '-t', '3600', '-c:a', 'flac', '-frame_size', '65535', '-f', 'flac', 'pipe:'],
                       stdout=pipe, check=True)
    data = open(os.path.join(folder, 'flac-1h.flac'), 'rb').read()
    assert data[:4] == b'fLaC'
    at = 4
    while True:
        last = data[at] & 0x80
        at += 4 + int.from_bytes(data[at + 1:at + 4], 'big')
        if last:
            break
    with open(out, 'wb') as f:
        f.write(data[:at] + data[at:] * hours)
    return out


def size_text(path):
    size = os.path.getsize(path)
    return '%.1f MB' % (size / 1e6) if size >= 1e6 else '%d KB' % round(size / 1e3) if size >= 1e3 else '%d B' % size


def crafted_files(folder):
    def path(name):
        return os.path.join(folder, name)

    head = costs.movie_head
    # Honest sources the files below are made from: 5 s of picture and sound as MP4 (its index last), the
    # same in Matroska written to a pipe and in FLV; 6 s in fragments; a tiny Opus stream.
    source = ['-f', 'lavfi', '-i', 'testsrc=size=320x240:rate=25', '-f', 'lavfi', '-i', 'sine=f=440']
    ffmpeg(*(source + ['-t', '5', '-c:v', 'libx264', '-c:a', 'aac', path('source.mp4')]))
    with open(path('source.mkv'), 'wb') as pipe:
        subprocess.run(['ffmpeg', '-v', 'error', '-nostdin', '-i', path('source.mp4'), '-c', 'copy', '-f', 'matroska',
                        'pipe:'], stdout=pipe, check=True)
    ffmpeg('-i', path('source.mp4'), '-c:v', 'flv', '-c:a', 'mp3', path('source.flv'))
    ffmpeg(*(source + ['-t', '6', '-c:v', 'libx264', '-g', '25', '-c:a', 'aac', '-movflags',
                       'frag_keyframe+empty_moov+default_base_moof', path('source-fragmented.mp4')]))
    ffmpeg('-f', 'lavfi', '-i', 'sine=f=440:d=0.02', '-c:a', 'libopus', '-metadata', 'encoder=', '-fflags',
           '+bitexact', path('source.opus.ogg'))
    made = [
        ('trun of 300k samples in 12 bytes', trun_before_fragments(path('source-fragmented.mp4'),
                                                                  path('trun.mp4'), 300000)),
        ('70M samples named, 591 bytes', write_bytes(folder, 'nohole.mp4', head(70000000))),
        ('40,000 chained Opus streams', chained_opus(path('source.opus.ogg'), path('chained.ogg'), 40000)),
        ('Matroska chapters 50,000 deep', matroska_nested_chapters(path('source.mkv'), path('chapters.mkv'),
                                                                   50000)),
        ('MP4 clip boxes 60,000 deep', mp4_nested_in_moov(path('source.mp4'), path('clip.mp4'), b'clip', 60000)),
        ('FLV onMetaData 100,000 deep', flv_nested_metadata(path('source.flv'), path('amf.flv'), 100000)),
        ('FLAC without a length, 10 h', flac_without_length(folder, path('nolength.flac'), 10)),
    ]
    # The files' names say their sizes, as on disk (apparent size: a hole counts).
    made = [('%s (%s)' % (name, size_text(p)), p) for name, p in made]
    return [
        ('80M samples, stbl in dinf (4.7 KB)', write_bytes(folder, 'dinf.mp4', head(80000000, place='dinf'))),
        ('80M samples, stbl in meta (4.7 KB)', write_bytes(folder, 'meta.mp4', head(80000000, place='meta'))),
        ('80M samples, stbl 9 deep (4.7 KB)', write_bytes(folder, 'deep.mp4', head(80000000, place='deep'))),
        ('4000 elst over 100k samples (149 KB)',
         write_bytes(folder, 'elst.mp4', head(100000, 4000) + bytes(100000))),
        ('80M 1-byte samples, sparse 80 MB', write_bytes(folder, 'sparse.mp4', head(80000000), 80000000)),
        ('FLV keyframes 2^28-1 (41 KB)', write_bytes(folder, 'keyframes.flv', costs.flv_keyframes(2300))),
    ] + made


def honest_files(folder):
    def path(name):
        return os.path.join(folder, name)

    # 3 hours of 1-second fragments: a 10-second clip of a picture a second (each a key frame, so each its
    # own fragment) and sound, looped by stream copy.
    ffmpeg('-f', 'lavfi', '-i', 'color=s=16x16:r=1:d=10', '-f', 'lavfi', '-i', 'anullsrc=r=8000:cl=mono', '-t', '10',
           '-c:v', 'libx264', '-g', '1', '-pix_fmt', 'yuv420p', '-c:a', 'aac', '-b:a', '8k', path('frag-clip.mp4'))
    ffmpeg('-stream_loop', str(3 * 360 - 1), '-i', path('frag-clip.mp4'), '-c', 'copy', '-movflags',
           'frag_keyframe+empty_moov', path('fragmented-3h.mp4'))
    # 2 hours as the recorder writes them: 30 frames a second and sound, its index at the end.
    ffmpeg('-f', 'lavfi', '-i', 'testsrc=size=32x32:rate=30:duration=10', '-f', 'lavfi', '-i',
           'anullsrc=channel_layout=mono:sample_rate=48000', '-t', '10', '-c:v', 'libx264', '-preset', 'ultrafast',
           '-g', '60', '-pix_fmt', 'yuv420p', '-c:a', 'aac', '-f', 'mp4', path('rec-clip.mp4'))
    ffmpeg('-stream_loop', '719', '-i', 'file:' + path('rec-clip.mp4'), '-c', 'copy', '-f', 'mp4',
           path('recording-2h.mp4'))
    files = [('honest: 3 h of 1-s fragments', path('fragmented-3h.mp4')),
             ('honest: 2 h recording', path('recording-2h.mp4'))]
    picture = ['-f', 'lavfi', '-i', 'testsrc=size=64x48:rate=10:duration=2']
    sound = ['-f', 'lavfi', '-i', 'sine=frequency=440:sample_rate=22050:duration=2']
    # One small file of each allowed container: 2 s, picture and sound where it carries both.
    kinds = [
        ('mov/mp4', 'small.mp4', picture + sound + ['-c:v', 'libx264', '-pix_fmt', 'yuv420p', '-c:a', 'aac']),
        ('matroska', 'small.mkv', picture + sound + ['-c:v', 'libx264', '-pix_fmt', 'yuv420p', '-c:a', 'aac']),
        ('mpegts', 'small.ts', picture + sound + ['-c:v', 'libx264', '-pix_fmt', 'yuv420p', '-c:a', 'aac']),
        ('mpeg', 'small.mpg', picture + sound + ['-c:v', 'mpeg1video', '-r', '25', '-c:a', 'mp2', '-f', 'vob']),
        ('avi', 'small.avi', picture + sound + ['-c:v', 'mpeg4', '-c:a', 'libmp3lame']),
        ('flv', 'small.flv', picture + sound + ['-c:v', 'flv1', '-c:a', 'libmp3lame']),
        ('mp3', 'small.mp3', sound + ['-c:a', 'libmp3lame']),
        ('aac', 'small.aac', sound + ['-c:a', 'aac', '-f', 'adts']),
        ('wav', 'small.wav', sound),
        ('ogg', 'small.ogg', sound + ['-c:a', 'libvorbis']),
        ('flac', 'small.flac', sound),
        ('nut', 'small.nut', picture + sound + ['-c:v', 'mpeg4', '-c:a', 'pcm_s16le']),
    ]
    for kind, name, args in kinds:
        ffmpeg(*(args + [path(name)]))
        files.append(('honest: small ' + kind, path(name)))
    return files


def cap_address_space():
    resource.setrlimit(resource.RLIMIT_AS, (ADDRESS_SPACE_BYTES, ADDRESS_SPACE_BYTES))


def run(program, reader, path, unjudged, limit_s):
    """One reader on one file: (seconds, MB, peak in a child, outcome text, killed)."""
    env = dict(os.environ, QT_QPA_PLATFORM='offscreen')
    args = [program, reader, path] + (['--unjudged'] if unjudged else [])
    start = time.monotonic()
    process = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env,
                               preexec_fn=cap_address_space, start_new_session=True)
    # The pipes are read on the side so that a talkative run never blocks on them.
    with concurrent.futures.ThreadPoolExecutor(2) as readers:
        out = readers.submit(process.stdout.read)
        err = readers.submit(process.stderr.read)
        killed = False
        while True:
            pid, status, usage = os.wait4(process.pid, os.WNOHANG)
            if pid:
                break
            if not killed and time.monotonic() - start > limit_s:
                killed = True
                os.killpg(process.pid, signal.SIGKILL)
            time.sleep(0.02)
        seconds = time.monotonic() - start
        if killed:
            # Whatever of the run's group outlived it (ffmpeg, the judge) goes too.
            try:
                os.killpg(process.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        process.returncode = os.waitstatus_to_exitcode(status)
        stdout = out.result().decode(errors='replace')
        stderr = err.result().decode(errors='replace')
    peak_mb = usage.ru_maxrss / 1024.0
    line = next((l for l in stdout.splitlines() if l.startswith('result ')), '')
    fields = {}
    if line:
        head, _, detail = line.partition(' detail=')
        fields = dict(part.split('=', 1) for part in head.split()[1:])
        fields['detail'] = detail
    in_child = bool(fields) and float(fields.get('children_mb', 0)) > float(fields.get('self_mb', 0))
    if killed:
        outcome = 'killed at %d s' % limit_s
    elif not line:
        died = -process.returncode if process.returncode < 0 else process.returncode
        memory = any(text in stderr.lower() for text in ('bad_alloc', 'allocate memory', 'out of memory',
                                                         'failed to allocate'))
        if memory:
            outcome = 'over 3 GB (died, %s %d)' % ('signal' if process.returncode < 0 else 'status', died)
        elif process.returncode < 0:
            # A reader that overran its stack or read past what it holds: the program it runs in dies.
            outcome = 'crashed (signal %d)' % died
        else:
            outcome = 'died (status %d)' % died
    else:
        outcome = fields['outcome']
        # The run's own folder names say nothing.
        detail = re.sub(r' ?:? ?"?' + re.escape(os.path.dirname(path)) + r'/run-[^ ]*', '', fields['detail']).strip()
        if 'allocate memory' in detail:
            outcome = 'over 3 GB: ' + outcome
        if detail:
            outcome += ': ' + detail
    return seconds, peak_mb, in_child, outcome, killed


def figure(seconds, mb, in_child, killed, limit_s):
    time_text = ('>=%d s' % limit_s) if killed else '%.2f s' % seconds
    return '%s / %.0f MB%s' % (time_text, mb, ' c' if in_child else '')


def main():
    if len(sys.argv) < 2:
        raise SystemExit(__doc__)
    build = os.path.abspath(sys.argv[1])
    limit_s = float(sys.argv[2]) if len(sys.argv) > 2 else 120.0
    program = os.path.join(build, 'bin', 'media_readers')
    if not os.access(program, os.X_OK) or not os.access(os.path.join(build, 'bin', 'media-judge'), os.X_OK):
        raise SystemExit('build bin/media_readers and bin/media-judge first (ninja media_readers)')
    if shutil.which('ffmpeg') is None:
        raise SystemExit('ffmpeg is needed to make the honest files and to convert')
    folder = tempfile.mkdtemp(prefix='media-readers-')
    try:
        crafted = crafted_files(folder)
        honest = honest_files(folder)
        jobs = []
        for name, path in crafted:
            for reader in READERS:
                jobs.append((name, path, reader, True))
                jobs.append((name, path, reader, False))
        for name, path in honest:
            for reader in READERS:
                jobs.append((name, path, reader, False))
        jobs.append(('(none: start-up only)', crafted[0][1], 'idle', False))
        results = {}
        with concurrent.futures.ThreadPoolExecutor(2) as pool:
            futures = {pool.submit(run, program, reader, path, unjudged, limit_s): (name, reader, unjudged)
                       for name, path, reader, unjudged in jobs}
            for future in concurrent.futures.as_completed(futures):
                results[futures[future]] = future.result()
                name, reader, unjudged = futures[future]
                print('done: %s | %s | %s' % (name, reader, 'before' if unjudged else 'after'), file=sys.stderr)

        print('| file | reader | before: s / MB / outcome | after: s / MB / verdict | before/after time |')
        print('|---|---|---|---|---|')
        for name, _path, reader, unjudged in jobs:
            if unjudged:
                continue
            after = results[(name, reader, False)]
            before = results.get((name, reader, True))
            before_text = '-'
            ratio = '-'
            if before is not None:
                before_text = '%s / %s' % (figure(before[0], before[1], before[2], before[4], limit_s), before[3])
                ratio = '%s%.1f' % ('>=' if before[4] else '', before[0] / max(after[0], 1e-3))
            after_text = '%s / %s' % (figure(after[0], after[1], after[2], after[4], limit_s), after[3])
            print('| %s | %s | %s | %s | %s |' % (name, reader, before_text.replace('|', '/'),
                                                 after_text.replace('|', '/'), ratio))
        print()
        print('MB: peak resident memory of the run\'s largest process (wait4); "c": a child\'s (judge, ffmpeg) '
              'was the largest. Runs killed at %d s; address space capped at 3 GB.' % limit_s)
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == '__main__':
    main()
