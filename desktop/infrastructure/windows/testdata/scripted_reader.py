"""A stand-in for the context reader that misbehaves on request.

usage: scripted_reader.py MODE MARKER   (MARKER: a file written when "GO" arrives)
"""
import os
import sys
import time

mode, marker = sys.argv[1], sys.argv[2]
out = sys.stdout.buffer


def stage(name, end="\n"):
    sys.stderr.write("TOVAMI_CONTEXT_PHASE " + name + end)
    sys.stderr.flush()


if mode == "silent":
    time.sleep(60)
    sys.exit(0)
if mode == "badready":
    out.write(b"TOVAMI_CONTEXT_READY \n")
    out.flush()
    time.sleep(60)
    sys.exit(0)
if mode == "longready":
    out.write(b"x" * 2000 + b"\n")
    out.flush()
    time.sleep(60)
    sys.exit(0)
out.write(b"TOVAMI_CONTEXT_READY\r\n" if mode == "crlf" else b"TOVAMI_CONTEXT_READY\n")
out.flush()
line = sys.stdin.readline()
if line != "GO\n":
    sys.exit(1)
with open(marker, "w") as f:
    f.write(os.environ.get("TOVAMI_CONTEXT_HWND", ""))
stage("go-received")
stage("read-entered", "\r\n")
stage("root-starting")
stage("root-ready  ")  # trailing spaces: not a stage line
if mode == "slowwalk":
    time.sleep(60)
    sys.exit(0)
if mode == "fail":
    sys.stderr.write("Traversal limit\n")
    sys.exit(1)
stage("walk-finished")
if mode == "huge":
    out.write(b"a" * 131073)
elif mode == "exact":
    out.write(b"a" * 131072)
elif mode == "blank":
    out.write(b" \r\n\t ")
else:
    out.write(b"  first line\r\nsecond line\n")
out.flush()
stage("output-flushed")
