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
included; a run that dies of that cap, or says an allocation failed, is "over 3 GB". The ratio is the
time before over the time after (above 1 = the judge saves time).
"""
import concurrent.futures
import os
import re
import resource
import shutil
import signal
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


def crafted_files(folder):
    head = costs.movie_head
    return [
        ('80M samples, stbl in dinf (4.7 KB)', write_bytes(folder, 'dinf.mp4', head(80000000, place='dinf'))),
        ('80M samples, stbl in meta (4.7 KB)', write_bytes(folder, 'meta.mp4', head(80000000, place='meta'))),
        ('80M samples, stbl 9 deep (4.7 KB)', write_bytes(folder, 'deep.mp4', head(80000000, place='deep'))),
        ('4000 elst over 100k samples (149 KB)',
         write_bytes(folder, 'elst.mp4', head(100000, 4000) + bytes(100000))),
        ('80M 1-byte samples, sparse 80 MB', write_bytes(folder, 'sparse.mp4', head(80000000), 80000000)),
        ('FLV keyframes 2^28-1 (41 KB)', write_bytes(folder, 'keyframes.flv', costs.flv_keyframes(2300))),
    ]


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
        memory = 'bad_alloc' in stderr or 'allocate memory' in stderr or 'out of memory' in stderr.lower()
        outcome = ('over 3 GB (died, signal %d)' if memory or process.returncode < 0 else 'died (status %d)') % died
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
