#!/usr/bin/env python3
"""Prints where each value of an Office package stands, read without the daemon's code.

Usage: office_places.py FILE [PART...]

Like office_text.py (Python's zipfile and XML parser over every .xml and .rels part), but
each value comes on a line of its own with its place, tab-separated:

    PART <TAB> PLACE <TAB> VALUE

PLACE is the element's local name for its text ("t"), "t+" for the text that follows an
element inside its parent, "tag@attr" for an attribute value, and "p" or "si" for the
joined "t" texts of a paragraph or shared string. Tabs and line breaks inside a value
are written as spaces. A package inside the package (an embedded workbook, say) is read
the same way, three levels deep at most, its parts named after the entry that holds it:
"ppt/embeddings/Sheet1.xlsx/docProps/app.xml". With PART names, only those parts are
read. Exit status 2 when a package does not open or a part is not well-formed.
"""

import io
import sys
import xml.etree.ElementTree as ET
import zipfile

MAX_DEPTH = 3


def local(tag):
    return tag.rsplit("}", 1)[-1] if isinstance(tag, str) else ""


def flat(text):
    return text.replace("\t", " ").replace("\r", " ").replace("\n", " ")


def places(root):
    for element in root.iter():
        tag = local(element.tag)
        for name, value in element.attrib.items():
            yield f"{tag}@{local(name)}", value
        if element.text:
            yield tag, element.text
        if element.tail:
            yield f"{tag}+", element.tail
    for element in root.iter():
        tag = local(element.tag)
        if tag in ("p", "si"):
            yield tag, "".join(t.text or "" for t in element.iter() if local(t.tag) == "t")


def fail(message):
    sys.stderr.write(f"office_places: {message}\n")
    sys.exit(2)


def read_package(archive, prefix, wanted, out, depth):
    if archive.testzip() is not None:
        fail(f"{prefix or 'the package'}: an entry fails its check")
    for name in archive.namelist():
        label = prefix + name
        try:
            data = archive.read(name)
        except (zipfile.BadZipFile, NotImplementedError, OSError, EOFError) as e:
            fail(f"{label} does not read: {e}")
        if data.startswith(b"PK\x03\x04") and depth < MAX_DEPTH:
            try:
                inner = zipfile.ZipFile(io.BytesIO(data))
            except zipfile.BadZipFile as e:
                fail(f"{label} does not open: {e}")
            read_package(inner, label + "/", wanted, out, depth + 1)
            continue
        if wanted and label not in wanted:
            continue
        if not name.endswith((".xml", ".rels", ".vml")):
            continue
        try:
            root = ET.fromstring(data)
        except ET.ParseError as e:
            fail(f"{label} is not well-formed: {e}")
        for place, value in places(root):
            if value.strip():
                out.write(f"{label}\t{place}\t{flat(value)}\n".encode("utf-8", "surrogateescape"))


def main():
    if len(sys.argv) < 2:
        fail("usage: office_places.py FILE [PART...]")
    try:
        archive = zipfile.ZipFile(sys.argv[1])
    except (zipfile.BadZipFile, OSError) as e:
        fail(f"does not open: {e}")
    read_package(archive, "", set(sys.argv[2:]), sys.stdout.buffer, 0)


if __name__ == "__main__":
    main()
