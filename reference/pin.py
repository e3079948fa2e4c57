#!/usr/bin/env python3
"""Model pins: the size, SHA-256, address and revision that let the model store verify a file.

A pin file is JSON Lines, UTF-8: one object a line; blank lines and lines starting with '#'
are ignored. Each entry:

  {"id": "qwen3-asr-0.6b:q8_0", "url": "file:///models/Qwen3-ASR-0.6B-Q8_0.gguf",
   "size": 841502336, "sha256": "<64 lowercase hex>", "revision": "<text>"}

"id" names what the entry pins: NAME:TYPE for the speech engine's catalogue, or
ARTIFACT/MEMBER (an artifact id and one of its files) for the desktop program's catalogue.
"url" is https:// or file://.

The pin file is $TOVAMI_MODEL_PINS when set, else $XDG_CONFIG_HOME/Tovami/model-pins.jsonl
(~/.config/Tovami/model-pins.jsonl; one that earlier builds kept in ~/.config/tovami is moved there). The desktop program and speech read it when they start:
"size" is a whole number of bytes from 1, "sha256" 64 hexadecimal digits, "revision" optional;
a later entry of an id replaces an earlier one; an entry that is malformed, or that names no file
of the reader's catalogue, is reported with the file and its line and left out, the others still
count.

  python3 reference/pin.py FILE --id ID [--url URL] [--revision REV] [--add]

prints the entry for FILE (the url defaults to FILE's file:// address) and with --add appends
it to the pin file, replacing an entry with the same id.
"""
import argparse
import hashlib
import json
import os
import pathlib
import sys
import tempfile


def pin_file_path():
    named = os.environ.get("TOVAMI_MODEL_PINS")
    if named:
        return pathlib.Path(named)
    base = os.environ.get("XDG_CONFIG_HOME") or os.path.join(os.path.expanduser("~"), ".config")
    path = pathlib.Path(base) / "Tovami" / "model-pins.jsonl"
    # Earlier builds kept it in "tovami": moved into the one folder first, so that no pin is lost.
    old = pathlib.Path(base) / "tovami" / "model-pins.jsonl"
    if old.is_file() and not old.is_symlink() and not path.exists():
        path.parent.mkdir(parents=True, exist_ok=True)
        os.replace(old, path)
        try:
            old.parent.rmdir()
        except OSError:
            pass  # it holds more than the pin file
    return path


def entry_for(path, pin_id, url=None, revision=""):
    path = pathlib.Path(path).resolve()
    digest = hashlib.sha256()
    size = 0
    with open(path, "rb") as f:
        while True:
            block = f.read(1 << 20)
            if not block:
                break
            size += len(block)
            digest.update(block)
    return {"id": pin_id, "url": url or path.as_uri(), "size": size,
            "sha256": digest.hexdigest(), "revision": revision or ""}


def line_of(entry):
    return json.dumps(entry, ensure_ascii=False, separators=(", ", ": "))


def print_pin(path, pin_id, url=None, revision=""):
    """Prints the pin entry of a written file as the last line of a converter's output."""
    entry = entry_for(path, pin_id, url, revision)
    print(line_of(entry), flush=True)
    return entry


def add(entry, pins=None):
    pins = pathlib.Path(pins) if pins else pin_file_path()
    kept = []
    if pins.exists():
        for line in pins.read_text(encoding="utf-8").splitlines():
            try:
                if json.loads(line).get("id") == entry["id"]:
                    continue
            except (ValueError, AttributeError):
                pass  # not ours to judge here: the store reports malformed lines
            kept.append(line)
    kept.append(line_of(entry))
    pins.parent.mkdir(parents=True, exist_ok=True)
    fd, tmp = tempfile.mkstemp(dir=pins.parent, prefix=".model-pins-")
    try:
        with os.fdopen(fd, "w", encoding="utf-8") as f:
            f.write("\n".join(kept) + "\n")
            f.flush()
            os.fsync(f.fileno())
        os.replace(tmp, pins)
    except BaseException:
        os.unlink(tmp)
        raise
    return pins


def main(argv):
    ap = argparse.ArgumentParser(description="Print or add the pin entry of a model file.")
    ap.add_argument("file")
    ap.add_argument("--id", required=True, help="NAME:TYPE or ARTIFACT/MEMBER")
    ap.add_argument("--url", help="https:// or file:// address (default: the file's own)")
    ap.add_argument("--revision", default="")
    ap.add_argument("--add", action="store_true", help="append to the pin file")
    ap.add_argument("--pins", help="pin file to add to (default: %s)" % pin_file_path())
    a = ap.parse_args(argv)
    if a.url and not (a.url.startswith("https://") or a.url.startswith("file://")):
        print("pin: the address must start with https:// or file://: %s" % a.url, file=sys.stderr)
        return 1
    try:
        entry = entry_for(a.file, a.id, a.url, a.revision)
    except OSError as e:
        print("pin: cannot read %s: %s" % (a.file, e.strerror), file=sys.stderr)
        return 1
    if a.add:
        where = add(entry, a.pins)
        print("pin: added %s to %s" % (a.id, where), file=sys.stderr)
    print(line_of(entry))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
