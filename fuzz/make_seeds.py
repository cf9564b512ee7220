#!/usr/bin/env python3
"""Writes the seed corpora of fuzz/corpus/ from the cases of the unit tests'
tables, and archives made by tar. Run again after changing a target's input
layout: python3 fuzz/make_seeds.py (the archives need tar and gzip)."""
import hashlib
import os
import re
import struct
import subprocess
import sys
import tempfile

root = os.path.dirname(os.path.abspath(__file__))


def write(target, data):
    folder = os.path.join(root, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    if isinstance(data, str):
        data = data.encode("utf-8", "surrogateescape")
    with open(os.path.join(folder, hashlib.sha1(data).hexdigest()[:16]), "wb") as f:
        f.write(data)


def c_strings(test_file):
    """The string literals of a test file's tables, C escapes read."""
    text = open(os.path.join(root, "..", "tests", test_file), encoding="utf-8").read()
    found = []
    for literal in re.findall(r'"((?:[^"\\\n]|\\.)*)"', text):
        found.append(literal.encode("utf-8").decode("unicode_escape").encode("latin-1", "replace"))
    return found


# head_check: first byte 0 (the usual limits) or 1 (small ones), then the head.
for literal in c_strings("head_check_test.cpp"):
    if b"HTTP/1." in literal or literal.startswith(b"Host:"):
        head = literal if literal.startswith((b"GET", b"PUT", b"G", b" ")) else b"PUT /a HTTP/1.1\r\n" + literal + b"\r\n"
        write("head_check", b"\0" + head)
        write("head_check", b"\1" + head)

# routes: method index, then the target.
for target in ["/", "/index.html", "/object/a%3Ab", "/hash/123", "/dir", "/tok/label:tag", "/label%3Atag",
               "/meta/a:b", "/catalogue", "/catalogue.json?after=a%3Ab&limit=10", "/catalogue.json?limit=0",
               "/catalogue.json?limit=99999999", "/metrics", "/healthz", "/t/a:b%00c", "http://h/object/x?y=1+2",
               "/object/a\r\nb", "/tok/a:b/c/d?x=%zz&&x=1"]:
    for method in (0, 2):
        write("routes", bytes([method]) + target.encode())

# ranges: the header, then the length's bytes (FuzzedDataProvider reads
# integers from the end): 8 bytes then a byte whose low bit picks any length.
for literal in c_strings("http_message_test.cpp"):
    if literal.lower().startswith(b"bytes=") or literal.startswith(b"items="):
        write("ranges", literal + struct.pack(">Q", 100) + b"\1")
        write("ranges", literal + struct.pack(">H", 100) + b"\0")

# caching: the tag's text up to a lone backslash, the field, and last the
# byte that picks the tag's kind (none, strong, weak).
for field in ['"abc"', 'W/"abc"', '"abc", "def"', '*', ' , "abc" ,', 'W/"x",W/"abc"', '"abc" "def"', '"a,b"']:
    write("caching", b"abc\\" + field.encode() + b"\1")
    write("caching", b"abc\\" + field.encode() + b"\2")

# content_disposition: the name.
for literal in c_strings("content_disposition_test.cpp"):
    write("content_disposition", literal)

# config: the mode byte, then the document.
for document in ['{"write_tokens": ["a"], "object_store_path": "/tmp/x", "host": "127.0.0.1", "port": 8123}',
                 '{"port": 70000.5}', '{"port": -1}', '{"index": {"postgres": "dbname=x"}}',
                 '{"objects": {"s3": {"endpoint": "http://h:1", "bucket": "b", "region": "r", "access_key": "a",'
                 ' "secret_key": "s"}}}', '{"objects": {"s3": {}}}', '[1, 2]', '{"write_tokens": "a"}', '{']:
    write("config", b"\1" + document.encode())
    write("config", b"\0" + document.encode())

# archive_hash: byte 0 then a .tgz as tar and gzip make it, byte 1 then the
# tar data alone (the target compresses it).
with tempfile.TemporaryDirectory() as scratch:
    tree = os.path.join(scratch, "tree")
    os.makedirs(os.path.join(tree, "d/e"))
    with open(os.path.join(tree, "a.txt"), "w") as f:
        f.write("alpha\n")
    with open(os.path.join(tree, "d/e/b.txt"), "w") as f:
        f.write("beta\n" * 3)
    os.symlink("a.txt", os.path.join(tree, "link"))
    os.symlink("../a.txt", os.path.join(tree, "d/up"))
    os.symlink("loop2", os.path.join(tree, "loop1"))
    os.symlink("loop1", os.path.join(tree, "loop2"))
    os.link(os.path.join(tree, "a.txt"), os.path.join(tree, "hard"))
    for fmt in ["gnu", "posix", "ustar"]:
        tar = os.path.join(scratch, fmt + ".tar")
        subprocess.run(["tar", "--create", "--format", fmt, "--file", tar, "-C", tree, "."], check=True)
        data = open(tar, "rb").read()
        write("archive_hash", b"\1" + data)
        write("archive_hash", b"\0" + subprocess.run(["gzip", "-9", "-c", tar], check=True, capture_output=True).stdout)
    # A member repeated, and one that climbs out.
    tar = os.path.join(scratch, "repeat.tar")
    subprocess.run(["tar", "--create", "--file", tar, "-C", tree, "a.txt", "a.txt", "--transform", "s,^,../,",
                    "d/e/b.txt"], check=True)
    write("archive_hash", b"\1" + open(tar, "rb").read())
    write("archive_hash", b"\1")
    write("archive_hash", b"\0" + subprocess.run(["gzip", "-c"], input=b"", check=True, capture_output=True).stdout)
