#!/usr/bin/env python3
"""Reference for the Irodori-TTS text normalization and both tokenizers.

Reads a JSON request (texts and tokenizer tables, byte strings in hexadecimal) and writes the
normalized texts and the ids of every text under every tokenizer. NFKC comes from Python's
unicodedata; everything else is written out here step by step.

usage: irodori_text_reference.py REQUEST.json ANSWER.json
"""
import heapq
import json
import sys
import unicodedata

REPLACEMENTS = [
    ("\t", ""),
    ("[n]", ""),
    ("\\[n\\]", ""),
    ("\u3000", ""),
    ("\uff1f", "?"),
    ("\uff01", "!"),
    ("\u2665", "\u2661"),
    ("\u25cf", "\u25cb"),
    ("\u25ef", "\u25cb"),
    ("\u3007", "\u25cb"),
]
REMOVED = set(";\u25bc\u2640\u2642\u300a\u300b\u226a\u226b\u2460\u2461\u2462\u2463\u2464\u2465")
DASHES = set(chr(c) for c in [0x02D7, *range(0x2010, 0x2016), 0x2043, 0x2212, 0x23AF, 0x23E4, 0x2500, 0x2501,
                               0x2E3A, 0x2E3B])
BRACKETS = [("\u300c", "\u300d"), ("\u300e", "\u300f"), ("\uff08", "\uff09"), ("\u3010", "\u3011"), ("(", ")")]
SPACES = set(chr(c) for c in [*range(9, 14), *range(0x1C, 0x21), 0x85, 0xA0, 0x1680, *range(0x2000, 0x200B), 0x2028,
                               0x2029, 0x202F, 0x205F, 0x3000])


def strip_brackets(t):
    while len(t) >= 2:
        pair = next((p for p in BRACKETS if p[0] == t[0]), None)
        if pair is None or t[-1] != pair[1]:
            return t
        depth = 0
        for i, c in enumerate(t):
            if c == pair[0]:
                depth += 1
            elif c == pair[1]:
                depth -= 1
            if depth == 0 and i < len(t) - 1:
                return t
        if depth != 0:
            return t
        t = t[1:-1]
    return t


def normalize(text):
    for a, b in REPLACEMENTS:
        text = text.replace(a, b)  # left to right, without overlaps
    text = "".join(c for c in text if c not in REMOVED and c not in DASHES)
    text = text.replace("\uff5e", "\u30fc").replace("\u301c", "\u30fc")
    out, i = [], 0
    while i < len(text):
        if text[i] != "\u2026":
            out.append(text[i])
            i += 1
            continue
        j = i
        while j < len(text) and text[j] == "\u2026":
            j += 1
        out.append("\u2026" * (2 if j - i >= 3 else j - i))
        i = j
    text = strip_brackets("".join(out))
    text = unicodedata.normalize("NFKC", text)
    text = text.replace("...", "\u2026").replace("..", "\u2026")
    b, e = 0, len(text)
    while b < e and text[b] in SPACES:
        b += 1
    while e > b and text[e - 1] in SPACES:
        e -= 1
    return text[b:e]


def char_len(seg, at):
    lead = seg[at]
    n = 1 if lead < 0x80 else 2 if lead & 0xE0 == 0xC0 else 3 if lead & 0xF0 == 0xE0 else 4
    return min(n, len(seg) - at)


class Tokenizer:
    def __init__(self, t):
        self.bpe = t["bpe"]
        self.pieces = [bytes.fromhex(p) for p in t["pieces"]]
        self.ids = {}
        for i, p in enumerate(self.pieces):
            self.ids.setdefault(p, i)
        self.longest = max(len(p) for p in self.pieces)
        self.scores = t.get("scores", [])
        self.merges = {}
        for rank, (l, r) in enumerate(t.get("merges", [])):
            self.merges.setdefault((l, r), (rank, self.ids[self.pieces[l] + self.pieces[r]]))
        self.unknown_score = 0.0
        if not self.bpe:
            self.unknown_score = min([0.0] + [s for s in self.scores if s == s]) - 10.0
        self.added = {}
        for i in t["added"]:
            self.added.setdefault(self.pieces[i][0], []).append(i)
        self.bos, self.unk = t["bos"], t["unk"]
        self.byte = [self.ids[("<0x%02X>" % b).encode()] for b in range(256)]

    def encode(self, text):
        ids, pending, p = [self.bos], b"", 0
        while p < len(text):
            best = None
            for i in self.added.get(text[p], []):
                piece = self.pieces[i]
                if text[p:p + len(piece)] == piece and (best is None or len(piece) > len(self.pieces[best])):
                    best = i
            if best is not None:
                if pending:
                    ids += self.segment(pending)
                    pending = b""
                ids.append(best)
                p += len(self.pieces[best])
            else:
                pending += "\u2581".encode() if text[p] == 0x20 else text[p:p + 1]
                p += 1
        if pending:
            ids += self.segment(pending)
        return ids

    def segment(self, seg):
        return self.encode_bpe(seg) if self.bpe else self.encode_unigram(seg)

    def encode_bpe(self, seg):
        sym, at = [], 0
        while at < len(seg):
            c = char_len(seg, at)
            ch = seg[at:at + c]
            if ch in self.ids:
                sym.append(self.ids[ch])
            else:
                sym += [self.byte[b] for b in ch]
            at += c
        n = len(sym)
        nxt = [i + 1 if i + 1 < n else -1 for i in range(n)]
        prv = [i - 1 for i in range(n)]
        alive = [True] * n
        heap = []

        def push(left):
            if left < 0 or nxt[left] < 0:
                return
            m = self.merges.get((sym[left], sym[nxt[left]]))
            if m:
                heapq.heappush(heap, (m[0], left, m[1]))

        for i in range(n - 1):
            push(i)
        while heap:
            _, left, merged = heapq.heappop(heap)
            if not alive[left] or nxt[left] < 0:
                continue
            r = nxt[left]
            m = self.merges.get((sym[left], sym[r]))
            if m is None or m[1] != merged:
                continue
            sym[left] = merged
            alive[r] = False
            nxt[left] = nxt[r]
            if nxt[r] >= 0:
                prv[nxt[r]] = left
            push(prv[left])
            push(left)
        return [sym[i] for i in range(n) if alive[i]]

    def encode_unigram(self, seg):
        n = len(seg)
        best = [None] * (n + 1)  # (score, id, start)
        best[0] = (0.0, -1, 0)

        def offer(at, score, i, start):
            if best[at] is None or best[at][0] < score:
                best[at] = (score, i, start)

        pos = 0
        while pos < n:
            c = char_len(seg, pos)
            d = best[pos][0]
            whole = False
            for i in range(1, self.longest + 1):
                if pos + i > n:
                    break
                k = self.ids.get(seg[pos:pos + i])
                if k is None:
                    continue
                offer(pos + i, d + self.scores[k], k, pos)
                if i == c:
                    whole = True
            if not whole:
                offer(pos + c, d + self.unknown_score, self.unk, pos)
            pos += c
        path, at = [], n
        while at > 0:
            _, i, start = best[at]
            path.append((start, at, i))
            at = start
        path.reverse()
        ids, i = [], 0
        while i < len(path):
            start, end, k = path[i]
            if k != self.unk:
                ids.append(k)
                i += 1
                continue
            while i + 1 < len(path) and path[i + 1][2] == self.unk:
                i += 1
                end = path[i][1]
            i += 1
            span = seg[start:end]
            if span in self.ids:
                ids.append(self.ids[span])
            else:
                ids += [self.byte[b] for b in span]
        return ids


def main():
    request = json.load(open(sys.argv[1]))
    answer = {
        "normalized": [normalize(bytes.fromhex(t).decode()).encode().hex() for t in request["normalize"]],
        "ids": [[tok.encode(bytes.fromhex(x)) for x in request["texts"]] for tok in map(Tokenizer, request["tokenizers"])],
    }
    json.dump(answer, open(sys.argv[2], "w"))


if __name__ == "__main__":
    main()
