#!/usr/bin/env python3
"""Peak memory of the daemon while it redacts one uploaded document end to end.

Starts the offline engine, then a daemon pointed at it; answers one ping (the idle peak),
uploads FILE in 512 KiB pieces, reads the redacted copy back, and prints the daemon's peak
resident set (VmHWM) before and after, beside the file's size.

  bench/upload_rss.py build FILE       # FILE: a document; see make_docx below for one
  bench/upload_rss.py build --make-docx OUT MB
"""
import base64, os, random, subprocess, sys, tempfile, zipfile

from daemon_frames import frame, read, peak_kib


def make_docx(path, megabytes):
    """A word-processing package of about `megabytes` MB: pictures and a few thousand
    paragraphs in which names, e-mail addresses and phone numbers recur."""
    rng = random.Random(3)
    paras = []
    for i in range(4000):
        paras.append(f'<w:p><w:r><w:t>Call Morgan{i % 50} Ellis at 415-555-{1000 + i % 50:04} or mail '
                     f'person{i % 50}@example.com about report {i}.</w:t></w:r></w:p>')
    body = ('<?xml version="1.0" encoding="UTF-8" standalone="yes"?><w:document xmlns:w='
            '"http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:body>'
            + ''.join(paras) + '</w:body></w:document>')
    with zipfile.ZipFile(path, 'w', zipfile.ZIP_DEFLATED) as z:
        z.writestr('[Content_Types].xml', '<?xml version="1.0"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"/>')
        z.writestr('word/document.xml', body)
        z.writestr('word/media/image1.png', rng.randbytes(int(megabytes * 1e6) - len(body) // 8))


def main():
    build = sys.argv[1]
    if sys.argv[2] == '--make-docx':
        make_docx(sys.argv[3], float(sys.argv[4]))
        return
    data = open(sys.argv[2], 'rb').read()
    engine = subprocess.Popen([f'{build}/tools/zerav-local-engine', '--port', '0', '--exit-on-stdin-eof'],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    url = engine.stdout.readline().split()[-1] + '/v1/chat/completions'
    home = tempfile.mkdtemp()
    env = {'PATH': os.environ['PATH'], **{k: v for k, v in os.environ.items() if k.startswith('MALLOC_') or k == 'GLIBC_TUNABLES'}, 'HOME': home, 'NO_COLOR': '1', 'ZERAV_ENGINE_BACKEND': 'cloud_operation',
           'ZERAV_CLOUD_ENDPOINT': url, 'ZERAV_CLOUD_MODEL': 'zerav-local', 'ZERAV_CLOUD_API_KEY': 'unused'}
    d = subprocess.Popen([f'{build}/daemon/zerav-daemon'], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL, env=env)
    d.stdin.write(frame({'type': 'ping', 'id': 'p'})); d.stdin.flush(); read(d)
    idle = peak_kib(d.pid)
    piece = 524288
    chunks = [data[i:i + piece] for i in range(0, len(data), piece)]
    d.stdin.write(frame({'type': 'redact_file', 'id': 'f', 'session_id': 's', 'filename': 'f', 'size': len(data),
                         'chunks': len(chunks)}))
    d.stdin.flush(); read(d)
    for i, c in enumerate(chunks):
        d.stdin.write(frame({'type': 'file_chunk', 'id': 'f', 'index': i, 'data': base64.b64encode(c).decode()}))
        d.stdin.flush()
        answer = read(d)
    if answer['type'] != 'redacted_file':
        sys.exit(f'no file: {answer}')
    for _ in range(answer['chunks']):
        read(d)
    peak = peak_kib(d.pid)
    d.stdin.close(); d.wait(); engine.stdin.close(); engine.wait()
    mb = len(data) / 1e6
    print(f'file {mb:.1f} MB, entities {answer["entities_found"]}: daemon idle peak {idle / 1024:.1f} MiB, '
          f'peak {peak / 1024:.1f} MiB; (peak - idle) / file = {(peak - idle) * 1024 / len(data):.2f}x')


main()
