"""The checkpoint's tokenizer.json as the engine's byte-level BPE tokenizer takes it: the tokens
by id (with the added ones), the merges, and the one of the two splitting patterns it runs."""
from checkpoint import Refusal, read_json

# The two splitting patterns the engine's byte-level BPE tokenizer runs.
PRETOKENIZERS = (
    r"(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+",
    r"(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?[\p{L}\p{M}]+|\p{N}| ?[^\s\p{L}\p{M}\p{N}]+[\r\n]*|\s*[\r\n]+|"
    r"\s+(?!\S)|\s+")


def read_tokenizer(path, vocab_size):
    tj = read_json(path, "tokenizer")
    model = tj.get("model")
    if not isinstance(model, dict) or model.get("type") != "BPE":
        raise Refusal("%s: the model is not a BPE tokenizer" % path)
    vocab = model.get("vocab")
    merges = model.get("merges")
    if not isinstance(vocab, dict) or not vocab:
        raise Refusal("%s: model.vocab is not a JSON object of tokens" % path)
    if not isinstance(merges, list):
        raise Refusal("%s: model.merges is not a list" % path)
    by_id = {}
    for token, i in vocab.items():
        if not isinstance(i, int) or isinstance(i, bool) or not 0 <= i < vocab_size:
            raise Refusal("%s: the token %r has the id %r, outside the text vocabulary of %d" % (path, token, i, vocab_size))
        if i in by_id:
            raise Refusal("%s: the tokens %r and %r share the id %d" % (path, by_id[i], token, i))
        by_id[i] = token
    out_merges = []
    for n, m in enumerate(merges):
        if isinstance(m, list) and len(m) == 2 and all(isinstance(x, str) for x in m):
            m = m[0] + " " + m[1]
        if not isinstance(m, str) or len(m.split(" ")) != 2:
            raise Refusal("%s: merge %d is not two symbols" % (path, n))
        out_merges.append(m)
    added = []
    for entry in tj.get("added_tokens") or []:
        try:
            i, content = entry["id"], entry["content"]
        except (TypeError, KeyError):
            raise Refusal("%s: an added token is malformed" % path)
        if not isinstance(i, int) or not isinstance(content, str) or not content or not 0 <= i < vocab_size:
            raise Refusal("%s: the added token %r has the id %r, outside the text vocabulary of %d" %
                          (path, content, i, vocab_size))
        if i in by_id and by_id[i] != content:
            raise Refusal("%s: the added token %r takes the id %d of %r" % (path, content, i, by_id[i]))
        by_id[i] = content
        added.append(i)
    pattern = None
    stack = [tj.get("pre_tokenizer")]
    while stack:
        p = stack.pop()
        if isinstance(p, dict):
            if p.get("type") == "Split" and isinstance(p.get("pattern"), dict) and "Regex" in p["pattern"]:
                pattern = p["pattern"]["Regex"]
            stack.extend(reversed(p.get("pretokenizers") or []))
    if pattern not in PRETOKENIZERS:
        raise Refusal("%s: the pre-tokenizer's splitting pattern %r is not one the engine's tokenizer runs" %
                      (path, pattern))
    tokens = [by_id.get(i, "<|unused-id-%d|>" % i) for i in range(max(by_id) + 1)]
    return tokens, out_merges, sorted(added), pattern, {v: k for k, v in by_id.items()}
