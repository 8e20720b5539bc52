#!/usr/bin/env python3
"""What crafted media cost FFmpeg's readers unguarded, against what the media judge spends refusing them.

usage: media_judge_costs.py <build folder> [seconds a reference run may take, default 120]

For each crafted file (the same bytes as tests/support/CostlyMedia.h builds) and an honest one, prints:
  reference: ffprobe finding the streams (avformat_open_input + avformat_find_stream_info, the work of the
             poster capture, the conversion and extraction tools, the mixer and the player's probe), its
             wall time and maximum resident memory (from wait4), killed at the time limit;
  ours:      the media judge (bin/media-judge, as MediaJudge runs it) answering for the same file: wall
             time from the request to the answer, the judge's own peak memory, and its verdict.
The ratio is reference time over ours (above 1 = ours faster). The goal: every crafted file refused within
2 s and 256 MB, every honest one allowed.
"""
import os
import resource
import socket
import struct
import subprocess
import sys
import tempfile
import time


def be16(v):
    return struct.pack('>H', v)


def be32(v):
    return struct.pack('>I', v)


def be64(v):
    return struct.pack('>Q', v)


def box(kind, payload):
    return be32(8 + len(payload)) + kind + payload


def movie_head(samples, edits=0, place='minf'):
    ftyp = box(b'ftyp', b'isom' + be32(512) + b'isomiso2mp41')
    matrix = b''.join(be32(v) for v in (0x10000, 0, 0, 0, 0x10000, 0, 0, 0, 0x40000000))
    media = samples
    movie = media * edits if edits else media
    mvhd = box(b'mvhd', be32(0) * 3 + be32(1000) + be32(movie) + be32(0x10000) + be16(0x100) + bytes(10) + matrix +
               bytes(24) + be32(2))
    tkhd = box(b'tkhd', be32(3) + be32(0) * 2 + be32(1) + be32(0) + be32(movie) + bytes(8) + bytes(8) + matrix +
               be32(64 << 16) + be32(48 << 16))
    edts = b''
    if edits:
        edts = box(b'edts', box(b'elst', be32(0) + be32(edits) + (be32(media) + be32(0) + be32(0x10000)) * edits))
    mdhd = box(b'mdhd', be32(0) * 3 + be32(1000) + be32(media) + be16(0x55c4) + be16(0))
    hdlr = box(b'hdlr', be32(0) + be32(0) + b'vide' + bytes(12) + bytes(1))
    vmhd = box(b'vmhd', be32(1) + bytes(8))
    dref = box(b'dref', be32(0) + be32(1) + box(b'url ', be32(1)))
    entry = box(b'mp4v', bytes(6) + be16(1) + bytes(16) + be16(64) + be16(48) + be32(0x480000) + be32(0x480000) +
                be32(0) + be16(1) + bytes(32) + be16(0x18) + be16(0xffff))
    stsd = box(b'stsd', be32(0) + be32(1) + entry)
    stts = box(b'stts', be32(0) + be32(1) + be32(samples) + be32(1))
    stsc = box(b'stsc', be32(0) + be32(1) + be32(1) + be32(samples) + be32(1))
    stsz = box(b'stsz', be32(0) + be32(1) + be32(samples))

    def build(offset):
        stbl = box(b'stbl', stsd + stts + stsc + stsz + box(b'stco', be32(0) + be32(1) + be32(offset)))
        if place == 'minf':
            body = vmhd + box(b'dinf', dref) + stbl
        elif place == 'dinf':
            body = vmhd + box(b'dinf', dref + stbl)
        elif place == 'meta':
            body = vmhd + box(b'dinf', dref) + box(b'meta', be32(0) + hdlr + stbl)
        else:
            body = vmhd + box(b'dinf', dref) + box(b'minf', box(b'minf', box(b'minf', box(b'minf', stbl))))
        trak = box(b'trak', tkhd + edts + box(b'mdia', mdhd + hdlr + box(b'minf', body)))
        return ftyp + box(b'moov', mvhd + trak)

    head = len(build(0)) + 8
    return build(head) + be32(8 + samples) + b'mdat'


def flv_keyframes(entries):
    def amf_string(text):
        return be16(len(text)) + text

    def number(value):
        return b'\x00' + struct.pack('>d', value)

    def declared(step):
        return b'\x0a' + be32(0x0fffffff) + b''.join(number(i * step) for i in range(entries))

    keyframes = (b'\x03' + amf_string(b'times') + declared(1.0) + amf_string(b'filepositions') + declared(1000.0) +
                 amf_string(b'') + b'\x09')
    metadata = (b'\x02' + amf_string(b'onMetaData') + b'\x08' + be32(2) + amf_string(b'duration') + number(10.0) +
                amf_string(b'keyframes') + keyframes + amf_string(b'') + b'\x09')

    def tag(kind, data):
        return bytes([kind]) + be32(len(data))[1:] + bytes(4) + bytes(3) + data + be32(11 + len(data))

    return b'FLV\x01\x01' + be32(9) + be32(0) + tag(0x12, metadata) + tag(0x09, b'\x12' + bytes(16))


def write(folder, name, head, hole=0):
    path = os.path.join(folder, name)
    with open(path, 'wb') as out:
        out.write(head)
        out.truncate(len(head) + hole)
    return path


def reference(path, limit_s):
    start = time.monotonic()
    process = subprocess.Popen(['ffprobe', '-v', 'quiet', '-show_streams', path], stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
    killed = False
    while True:
        pid, status, usage = os.wait4(process.pid, os.WNOHANG)
        if pid:
            break
        if time.monotonic() - start > limit_s:
            process.kill()
            killed = True
        time.sleep(0.02)
    return time.monotonic() - start, usage.ru_maxrss * 1024, killed


def judge(program, path):
    ours, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_SEQPACKET)
    process = subprocess.Popen([program, '--memory-bytes', str(256 << 20), '--cpu-ms', '2000'], stdin=theirs,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    theirs.close()
    ours.settimeout(15)
    if ours.recv(16) != b'ready':
        raise SystemExit('the judge did not start')
    fd = os.open(path, os.O_RDONLY)
    ours.settimeout(2.0)
    start = time.monotonic()
    socket.send_fds(ours, [b'm'], [fd])
    try:
        answer = ours.recv(1024).decode(errors='replace')
    except socket.timeout:
        answer = 'Lopening it takes more than 2000 ms (killed)'
        process.kill()
    seconds = time.monotonic() - start
    os.close(fd)
    ours.close()
    _, status, usage = os.wait4(process.pid, 0)
    if not answer:
        answer = 'Lended by signal %d' % (-status if status < 0 else status & 0x7f)
    return seconds, usage.ru_maxrss * 1024, answer


def main():
    if len(sys.argv) < 2:
        raise SystemExit(__doc__)
    program = os.path.join(sys.argv[1], 'bin', 'media-judge')
    limit_s = float(sys.argv[2]) if len(sys.argv) > 2 else 120.0
    with tempfile.TemporaryDirectory() as folder:
        files = [
            ('80 million samples, tables inside dinf', write(folder, 'dinf.mp4', movie_head(80000000, place='dinf'))),
            ('80 million samples, tables inside meta', write(folder, 'meta.mp4', movie_head(80000000, place='meta'))),
            ('80 million samples, tables nine deep', write(folder, 'deep.mp4', movie_head(80000000, place='deep'))),
            ('4000 edits over 100,000 samples', write(folder, 'elst.mp4', movie_head(100000, 4000), 100000)),
            ('80 million 1-byte samples, sparse', write(folder, 'sparse.mp4', movie_head(80000000), 80000000)),
            ('FLV keyframe table of 2^28-1', write(folder, 'keyframes.flv', flv_keyframes(2300))),
            ('honest: 100,000 samples in dinf', write(folder, 'honest.mp4', movie_head(100000, place='dinf'), 100000)),
        ]
        print('%-40s %9s %10s | %9s %8s | %8s  %s' % ('file', 'ref s', 'ref MB', 'ours s', 'ours MB', 'ratio',
                                                     'verdict (goal: crafted refused in 2 s and 256 MB)'))
        for name, path in files:
            ref_s, ref_bytes, killed = reference(path, limit_s)
            our_s, our_bytes, answer = judge(program, path)
            verdict = ('allowed ' + answer[1:]) if answer.startswith('A') else ('refused: ' + answer[1:])
            print('%-40s %8.2f%s %10.0f | %9.3f %8.0f | %8.1f  %s' % (
                name, ref_s, '+' if killed else ' ', ref_bytes / 1048576, our_s, our_bytes / 1048576,
                ref_s / max(our_s, 1e-3), verdict))
            sys.stdout.flush()
        print('("+": the reference was killed at the limit; its figures are at least these)')


if __name__ == '__main__':
    main()
