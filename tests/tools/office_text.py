#!/usr/bin/env python3
"""Prints what a reader of an Office package can see, read without the daemon's code.

Usage: office_text.py FILE

Every XML part (.xml, .rels) is parsed; each text node and attribute value is printed,
unescaped, one per line, then the joined text of each paragraph ("p") and shared
string ("si"): its descendants' "t" texts one after another. Exit status 2 when the
file is not a ZIP archive that opens, an entry fails its check, or an XML part is not
well-formed.
"""

import sys
import xml.etree.ElementTree as ET
import zipfile


def local(tag):
    return tag.rsplit("}", 1)[-1] if isinstance(tag, str) else ""


def visible(root):
    for element in root.iter():
        yield from element.attrib.values()
        if element.text:
            yield element.text
        if element.tail:
            yield element.tail
    for element in root.iter():
        if local(element.tag) in ("p", "si"):
            yield "".join(t.text or "" for t in element.iter() if local(t.tag) == "t")


def fail(message):
    sys.stderr.write(f"office_text: {message}\n")
    sys.exit(2)


def main():
    if len(sys.argv) != 2:
        fail("usage: office_text.py FILE")
    try:
        archive = zipfile.ZipFile(sys.argv[1])
        damaged = archive.testzip()
    except (zipfile.BadZipFile, NotImplementedError, OSError, EOFError) as e:
        fail(f"does not open: {e}")
    if damaged is not None:
        fail(f"entry {damaged!r} fails its check")
    out = sys.stdout.buffer
    for name in archive.namelist():
        if not name.endswith((".xml", ".rels")):
            continue
        try:
            root = ET.fromstring(archive.read(name))
        except ET.ParseError as e:
            fail(f"{name} is not well-formed: {e}")
        for text in visible(root):
            if text.strip():
                out.write(text.encode("utf-8", "surrogateescape") + b"\n")


if __name__ == "__main__":
    main()
