#!/usr/bin/env python3
"""The daemon's own CPU time per prompt redaction, the model excluded.

Starts the offline engine and one daemon per build given, fills a session with N pairs
(redactions of prompts full of distinct e-mail addresses and phone numbers), then sends the
same prompt of SIZE KiB (a contact every eighth line) R times and reads the daemon's user + system time from /proc before
and after: the engine's time is its own process's, so it is not counted. Several builds run
side by side, round after round, so that their figures share the machine's state.

  bench/redaction_cpu.py [--pairs N] [--size KIB] [--rounds R] BUILD [BUILD ...]
"""
import argparse, os, statistics, subprocess, tempfile

from daemon_frames import frame, read

TICK = os.sysconf('SC_CLK_TCK')


def cpu_seconds(pid):
    with open(f'/proc/{pid}/stat') as f:
        fields = f.read().rsplit(')', 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK


FILLER = ('The committee reviewed the quarterly figures, the venue and the travel plans, and agreed to '
          'meet again after the holidays with the revised budget and the updated schedule. ')


def prompt(kib, seed, dense):
    """About `kib` KiB of prose; every line names a distinct contact when `dense`, else one
    line in eight does."""
    lines, i, size = [], 0, 0
    while size < kib * 1024:
        if dense or i % 8 == 0:
            lines.append(f'Please call Dana Whitfield on 415-555-{(seed * 7919 + i) % 10000:04} or write to '
                         f'contact{seed}x{i}@example.org about the quarterly figures and the venue.')
        else:
            lines.append(FILLER)
        size += len(lines[-1]) + 1
        i += 1
    return '\n'.join(lines)


class Daemon:
    def __init__(self, build, url):
        self.home = tempfile.mkdtemp()
        env = {'PATH': os.environ['PATH'], 'HOME': self.home, 'NO_COLOR': '1',
               'ZERAV_ENGINE_BACKEND': 'cloud_operation', 'ZERAV_CLOUD_ENDPOINT': url,
               'ZERAV_CLOUD_MODEL': 'zerav-local', 'ZERAV_CLOUD_API_KEY': 'unused',
               **{k: v for k, v in os.environ.items() if k == 'GLIBC_TUNABLES'}}
        self.p = subprocess.Popen([f'{build}/daemon/zerav-daemon'], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  stderr=subprocess.DEVNULL, env=env)
        self.n = 0

    def redact(self, text):
        self.n += 1
        self.p.stdin.write(frame({'type': 'redact', 'id': f'r{self.n}', 'session_id': 's', 'text': text}))
        self.p.stdin.flush()
        answer = read(self.p)
        if answer['type'] != 'redaction_result':
            raise SystemExit(f'unexpected answer: {answer}')

    def close(self):
        self.p.stdin.close()
        self.p.wait()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--pairs', type=int, default=0)
    ap.add_argument('--size', type=int, default=10)
    ap.add_argument('--rounds', type=int, default=5)
    ap.add_argument('--per-round', type=int, default=500)
    ap.add_argument('builds', nargs='+')
    args = ap.parse_args()

    engine = subprocess.Popen([f'{args.builds[0]}/tools/zerav-local-engine', '--port', '0', '--exit-on-stdin-eof'],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    url = engine.stdout.readline().split()[-1] + '/v1/chat/completions'
    daemons = [Daemon(b, url) for b in args.builds]
    for d in daemons:  # each filling prompt of 10 KiB brings about 100 pairs
        for seed in range(1, 1 + (args.pairs + 99) // 100):
            d.redact(prompt(10, seed, True))
    text = prompt(args.size, 0, False)
    for d in daemons:
        d.redact(text)  # warm-up: the pairs of this prompt join the session
    per = {b: [] for b in args.builds}
    for _ in range(args.rounds):
        for b, d in zip(args.builds, daemons):
            before = cpu_seconds(d.p.pid)
            for _ in range(args.per_round):
                d.redact(text)
            per[b].append((cpu_seconds(d.p.pid) - before) / args.per_round * 1e3)
    for d in daemons:
        d.close()
    engine.stdin.close()
    engine.wait()
    base = statistics.median(per[args.builds[0]])
    for b in args.builds:
        m = statistics.median(per[b])
        print(f'{b}: {m:.3f} ms CPU per {args.size} KiB redaction with ~{args.pairs} pairs in the session '
              f'(min {min(per[b]):.3f}); {m / base:.2f}x the first build')


main()
