#!/usr/bin/env python3
"""Whole road of one uploaded document through the daemon, the model's own time taken out.

For each FILE (by default the largest DOCX, XLSX, PPTX and PDF of the shared corpus that
the daemon reads), a loopback endpoint plays the model and answers at once: first with
nothing found, which shows it the document's text, then with 15 words of that text. A run
starts a daemon, answers one ping, redacts a one-line prompt (the first request loads
libcurl) and times the upload from its first frame written to its last answered piece read;
the time the endpoint spent on the request is subtracted. The daemon's peak resident set
(VmHWM) is read before it exits. Beside it, in the same run:
an Office file unzipped and zipped again with Python's zipfile (every entry read, a new
archive written with each entry's compression), a PDF read and written by `qpdf IN OUT`.

  bench/document_road.py build [--runs N] [FILE ...]
"""
import base64, http.server, io, json, os, re, shutil, statistics, subprocess, sys, tempfile, threading, time
import zipfile

from daemon_frames import frame, read, peak_kib

HERE = os.path.dirname(os.path.abspath(__file__))
CORPUS = os.path.join(HERE, '..', '..', 'shared', 'corpus')
PIECE = 524288
VALUES = 15
NOTHING = {'operations': [], 'provider_safe': True, 'intent_preserved': True}


def corpus_by_kind():
    """The corpus's files with text, largest first, a list for each kind."""
    rows = [line.rstrip('\n').split('\t') for line in open(os.path.join(CORPUS, 'MANIFEST.tsv'))][1:]
    rows.sort(key=lambda r: -int(r[4]))
    return [[os.path.join(CORPUS, r[0]) for r in rows if r[0].endswith('.' + kind) and r[5] == 'text']
            for kind in ('docx', 'xlsx', 'pptx', 'pdf')]


class Model(http.server.BaseHTTPRequestHandler):
    """Answers every request with `Model.answer`; keeps the prompt and the time spent."""
    answer = NOTHING
    prompts = []
    seconds = []

    def do_POST(self):
        started = time.perf_counter()
        body = self.rfile.read(int(self.headers['Content-Length']))
        Model.prompts.append(json.loads(body)['messages'][1]['content'])
        content = json.dumps(Model.answer)
        reply = json.dumps({'object': 'chat.completion', 'choices': [
            {'index': 0, 'message': {'role': 'assistant', 'content': content}, 'finish_reason': 'stop'}]}).encode()
        # One write: headers and body in separate segments could wait on a delayed ACK.
        self.wfile.write(b'HTTP/1.0 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n'
                         % len(reply) + reply)
        Model.seconds.append(time.perf_counter() - started)

    def log_message(self, *_):
        pass


def shown_text(prompt):
    head, tail = '# Original Prompt\n', '\n\n# JSON Only'
    return prompt[prompt.index(head) + len(head):prompt.rindex(tail)]


def words_of(text):
    """Distinct words of five letters or more, spread over the text first, then the rest."""
    words = list(dict.fromkeys(w for w in re.findall(r'\w{5,}', text) if not w.isdigit()))
    spread = words[::max(1, len(words) // VALUES)]
    return spread + [w for w in words if w not in spread]


def operations(text, words):
    """Each word at its first place, in UTF-8 byte offsets, so that a word the text holds
    more than once is taken."""
    raw = text.encode()
    ops = []
    for i, w in enumerate(words):
        at = raw.find(w.encode())
        ops.append({'op': 'transform', 'target_text': w, 'replacement': f'[VALUE_{i + 1}]', 'legacy_category': 'person',
                    'restore_in_responses': True, 'char_start': at, 'char_end': at + len(w.encode())})
    return {'operations': ops, 'provider_safe': True, 'intent_preserved': True}


def passes(daemon, env, data, text, words):
    header = road(daemon, env, data, operations(text, words))[-1]
    return header['type'] == 'redacted_file' and header['entities_found'] == len(words)


def values_that_pass(daemon, env, data, text):
    """Up to VALUES words of the text that the daemon takes out of the file. A word may also stand
    in the package's structure (a content type, a theme's name), which the copy keeps and
    its check then finds: if the first choice fails, words are tried one at a time."""
    pool = words_of(text)
    chosen = []
    for w in pool:
        if len(chosen) < VALUES and not any(w in c or c in w for c in chosen):
            chosen.append(w)
    if not passes(daemon, env, data, text, chosen):
        chosen = []
        for w in pool:
            if len(chosen) < VALUES and not any(w in c or c in w for c in chosen) \
                    and passes(daemon, env, data, text, chosen + [w]):
                chosen.append(w)
    return operations(text, chosen)


def road(daemon, env, data, answer):
    """A fresh daemon's first prompt (seconds, which load libcurl), then the upload answered
    with `answer`: seconds from its first frame to its last piece, the endpoint's seconds
    in it, the daemon's peak KiB after ping, after the prompt and after the upload, and the
    answer's header."""
    pieces = [data[i:i + PIECE] for i in range(0, len(data), PIECE)]
    frames = [frame({'type': 'redact_file', 'id': 'f', 'session_id': 's', 'filename': 'f', 'size': len(data),
                     'chunks': len(pieces)})]
    frames += [frame({'type': 'file_chunk', 'id': 'f', 'index': i, 'data': base64.b64encode(c).decode()})
               for i, c in enumerate(pieces)]
    d = subprocess.Popen([daemon], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env)
    d.stdin.write(frame({'type': 'ping', 'id': 'p'})); d.stdin.flush(); read(d)
    idle = peak_kib(d.pid)
    Model.answer = NOTHING
    Model.seconds.clear()
    started = time.perf_counter()
    d.stdin.write(frame({'type': 'redact', 'id': 'r', 'session_id': 'p', 'text': 'Good morning.'})); d.stdin.flush()
    read(d)
    prompt = time.perf_counter() - started - sum(Model.seconds)
    ready = peak_kib(d.pid)
    Model.answer = answer
    Model.seconds.clear(); Model.prompts.clear()
    started = time.perf_counter()
    for f in frames:
        d.stdin.write(f); d.stdin.flush()
        header = read(d)
    if header['type'] == 'redacted_file':
        for _ in range(header['chunks']):
            read(d)
    seconds = time.perf_counter() - started
    peak = peak_kib(d.pid)
    d.stdin.close(); d.wait()
    return prompt, seconds, sum(Model.seconds), idle, ready, peak, header


def rezip(data):
    out = io.BytesIO()
    with zipfile.ZipFile(io.BytesIO(data)) as zin, zipfile.ZipFile(out, 'w') as zout:
        for info in zin.infolist():
            zout.writestr(info, zin.read(info))
    return out.getvalue()


def baseline(path, data, scratch):
    started = time.perf_counter()
    if path.endswith('.pdf'):
        status = subprocess.run(['qpdf', path, os.path.join(scratch, 'copy.pdf')], stderr=subprocess.DEVNULL).returncode
        if status not in (0, 3):  # 3: written with warnings
            sys.exit(f'qpdf failed on {path}: {status}')
    else:
        rezip(data)
    return time.perf_counter() - started


def main():
    args = sys.argv[1:]
    runs = 11
    if '--runs' in args:
        at = args.index('--runs')
        runs = int(args[at + 1])
        del args[at:at + 2]
    build = args[0]
    choices = [[f] for f in args[1:]] or corpus_by_kind()
    load = os.getloadavg()[0]
    daemon = f'{build}/daemon/zerav-daemon'
    server = http.server.HTTPServer(('127.0.0.1', 0), Model)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    scratch = tempfile.mkdtemp()
    env = {'PATH': os.environ['PATH'], 'HOME': scratch, 'NO_COLOR': '1', 'ZERAV_ENGINE_BACKEND': 'cloud_operation',
           'ZERAV_CLOUD_ENDPOINT': f'http://127.0.0.1:{server.server_port}/v1/chat/completions',
           'ZERAV_CLOUD_MODEL': 'loopback', 'ZERAV_CLOUD_API_KEY': 'unused',
           **{k: v for k, v in os.environ.items() if k.startswith('MALLOC_') or k == 'GLIBC_TUNABLES'}}

    docs = []
    for paths in choices:
        for path in paths:  # the first one the daemon reads: an encrypted or damaged file is refused
            data = open(path, 'rb').read()
            if road(daemon, env, data, NOTHING)[-1]['type'] == 'redacted_file':
                break
            print(f'{path}: refused, skipped', file=sys.stderr)
        else:
            continue
        text = shown_text(Model.prompts[-1])
        answer = values_that_pass(daemon, env, data, text)
        values = [o['target_text'] for o in answer['operations']]
        docs.append({'path': path, 'data': data, 'answer': answer, 'values': len(values),
                     'places': sum(text.count(v) for v in values),
                     'prompt': [], 'road': [], 'model': [], 'idle': [], 'ready': [], 'peak': [], 'base': []})

    for _ in range(runs):
        for doc in docs:
            prompt, seconds, model, idle, ready, peak, _ = road(daemon, env, doc['data'], doc['answer'])
            for k, v in (('prompt', prompt), ('road', seconds - model), ('model', model), ('idle', idle),
                         ('ready', ready), ('peak', peak)):
                doc[k].append(v)
            doc['base'].append(baseline(doc['path'], doc['data'], scratch))
    shutil.rmtree(scratch)

    print(f'{runs} runs, load average {load:.2f} before; medians. road: first upload frame to last piece read, '
          f'less model (the endpoint\'s time); base: zipfile unzip and zip again (Office), qpdf IN OUT (PDF); '
          f'ready: the daemon\'s peak after one prompt, before the upload')
    print(f'{"file":<38} {"bytes":>8} {"values":>6} {"places":>6} {"road ms":>8} {"model ms":>8} {"base ms":>8} '
          f'{"ratio":>6} {"peak MiB":>8} {"ready MiB":>9} {"peak/size":>9} {"(peak-ready)/size":>17}')
    for doc in docs:
        med = {k: statistics.median(doc[k]) for k in ('road', 'model', 'base', 'peak', 'ready')}
        size, name = len(doc['data']), os.path.join(*doc['path'].split(os.sep)[-2:])
        print(f'{name:<38} {size:>8} {doc["values"]:>6} {doc["places"]:>6} {med["road"] * 1e3:>8.1f} '
              f'{med["model"] * 1e3:>8.2f} {med["base"] * 1e3:>8.1f} {med["road"] / med["base"]:>6.1f} '
              f'{med["peak"] / 1024:>8.1f} {med["ready"] / 1024:>9.1f} {med["peak"] * 1024 / size:>9.1f} '
              f'{(med["peak"] - med["ready"]) * 1024 / size:>17.1f}')
    every = {k: statistics.median(v for doc in docs for v in doc[k]) for k in ('prompt', 'idle', 'ready')}
    print(f'a fresh daemon\'s first prompt, which loads libcurl, before each upload: {every["prompt"] * 1e3:.1f} ms; '
          f'peak {every["idle"] / 1024:.1f} MiB after ping, {every["ready"] / 1024:.1f} MiB after the prompt')


main()
