"""Reading a checkpoint's files as outside input: only regular files, each read whole only up to
the size its kind may have, so that a link to a device, a FIFO or a huge file is refused at once,
and JSON of any depth refused rather than crashing.

Every fault raises Refusal with a sentence that names the file and what is wrong.
"""
import json
import os
import stat

MIB = 1 << 20
# What a file read whole may be, by its role: parsed JSON takes some 25 times its size, so each
# role is held to a few times the publishers' largest (configs a few kB, the largest
# tokenizer_config.json 104 kB; the shard index 6.9 MB; vocab.json, merges.txt and a
# SentencePiece model under 3 MB; tokenizer.json 21 MB). speech/import/checkpoint.cpp has the
# same table for the files it reads.
LIMITS = {"config": 1 * MIB, "index": 16 * MIB, "vocabulary": 8 * MIB, "tokenizer": 32 * MIB}
# A safetensors header lists names, shapes and offsets only: the largest published (a single
# file's worth of Drama 3's index) would be some 7 MB. The importer holds it to the same.
SAFETENSORS_HEADER_LIMIT = 16 * MIB
# The importer's bound on JSON nesting (kMaxJsonDepth): a text nesting deeper is refused by both.
JSON_DEPTH_LIMIT = 64


class Refusal(Exception):
    """A fault of the input: the message names the file and what is wrong with it."""


def _reason(e):
    return e.strerror or str(e)


def open_regular(path):
    """(a binary reader, its size) of the regular file at `path`. Opened without blocking, so a
    FIFO is refused instead of waiting for a writer; a device is refused before it is read."""
    path = os.fspath(path)
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | getattr(os, "O_CLOEXEC", 0))
    except FileNotFoundError:
        raise Refusal("%s is missing" % path)
    except OSError as e:
        raise Refusal("cannot read %s: %s" % (path, _reason(e)))
    try:
        st = os.fstat(fd)
        if not stat.S_ISREG(st.st_mode):
            raise Refusal("%s is not a regular file" % path)
        os.set_blocking(fd, True)
        return os.fdopen(fd, "rb"), st.st_size
    except BaseException:
        os.close(fd)
        raise


def regular_size(path, limit=None):
    """The size of the regular file at `path`, refused above `limit` bytes."""
    f, size = open_regular(path)
    f.close()
    if limit is not None and size > limit:
        raise Refusal("%s is %d bytes, more than the %d a file of its kind may hold" % (path, size, limit))
    return size


def limit_of(role):
    return LIMITS[role]


def read_bytes(path, role="config"):
    limit = limit_of(role)
    f, size = open_regular(path)
    with f:
        if size > limit:
            raise Refusal("%s is %d bytes, more than the %d a file of its kind may hold" % (path, size, limit))
        try:
            data = f.read(limit + 1)
        except OSError as e:
            raise Refusal("cannot read %s: %s" % (path, _reason(e)))
    if len(data) > limit:
        raise Refusal("%s grew past the %d bytes a file of its kind may hold while it was read" % (path, limit))
    return data


def read_text(path, role="config"):
    try:
        return read_bytes(path, role).decode("utf-8")
    except UnicodeDecodeError as e:
        raise Refusal("%s is not UTF-8 text: %s" % (path, e))


def nests_within(value, limit=JSON_DEPTH_LIMIT):
    """Whether `value` holds no more than `limit` levels of lists and objects (without recursion)."""
    todo = [(value, 1)] if isinstance(value, (dict, list)) else []
    while todo:
        held, depth = todo.pop()
        if depth > limit:
            return False
        for inner in held.values() if isinstance(held, dict) else held:
            if isinstance(inner, (dict, list)):
                todo.append((inner, depth + 1))
    return True


def parse_json(data, where):
    """The JSON value of `data` (bytes or text); a fault names `where`."""
    deep = "%s is not valid JSON this converter reads: it nests too deep, more than %d levels" % (where, JSON_DEPTH_LIMIT)
    try:
        value = json.loads(data.decode("utf-8") if isinstance(data, bytes) else data)
    except UnicodeDecodeError as e:
        raise Refusal("%s is not valid JSON: it is not UTF-8 (%s)" % (where, e))
    except RecursionError:
        raise Refusal(deep)
    except ValueError as e:
        raise Refusal("%s is not valid JSON: %s" % (where, e))
    if not nests_within(value):
        raise Refusal(deep)
    return value


def read_json(path, role="config"):
    """The JSON object of the file at `path`, of a role of LIMITS."""
    value = parse_json(read_bytes(path, role), path)
    if not isinstance(value, dict):
        raise Refusal("%s does not hold a JSON object" % path)
    return value
