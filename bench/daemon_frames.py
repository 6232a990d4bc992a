"""Frames to and from a daemon started as a child process, and what /proc says of it:
shared by the benchmark scripts beside this file."""
import json, struct


def frame(o):
    """`o` as one frame: its JSON behind a little-endian length."""
    b = json.dumps(o).encode()
    return struct.pack('<I', len(b)) + b


def read(p):
    """The next frame on `p`'s standard output, decoded."""
    n = struct.unpack('<I', p.stdout.read(4))[0]
    return json.loads(p.stdout.read(n))


def peak_kib(pid):
    """The process's peak resident set (VmHWM), in KiB."""
    with open(f'/proc/{pid}/status') as f:
        for line in f:
            if line.startswith('VmHWM:'):
                return int(line.split()[1])
