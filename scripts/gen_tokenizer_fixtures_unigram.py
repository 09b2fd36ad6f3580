#!/usr/bin/python3
"""Trains a small sentencepiece Unigram model and writes it as an XLM-RoBERTa style tokenizer.json.

The corpus is built from the BERT vocabulary (seeded shuffle) plus a few lines in other scripts, so the
result is reproducible without any download. Output: tests/fixtures/tokenizers/unigram/tokenizer.json.
Usage: gen_tokenizer_fixtures_unigram.py [repo_root]
"""
import base64
import json
import os
import random
import subprocess
import sys
import tempfile

ROOT = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
FIX = os.path.join(ROOT, "tests", "fixtures", "tokenizers")
VOCAB_SIZE = 3000

EXTRA_LINES = [
    "Le café est très bon, naïve élève à l'école.",
    "Der Bär läuft über die Straße und grüßt.",
    "El niño comió piña en España.",
    "Это простой тест на русском языке.",
    "Γειά σου κόσμε, αυτό είναι ελληνικά.",
    "これは日本語のテキストです。",
    "这是一个中文句子，用于测试。",
    "한국어 문장입니다.",
    "هذه جملة باللغة العربية.",
    "นี่คือประโยคภาษาไทย",
    "यह हिंदी में एक वाक्य है।",
]


def read_varint(buf, pos):
    result = shift = 0
    while True:
        b = buf[pos]
        pos += 1
        result |= (b & 0x7F) << shift
        if b < 0x80:
            return result, pos
        shift += 7


def fields(buf):
    """Yields (field number, wire type, value) of one protobuf message."""
    pos = 0
    while pos < len(buf):
        key, pos = read_varint(buf, pos)
        num, wt = key >> 3, key & 7
        if wt == 0:
            val, pos = read_varint(buf, pos)
        elif wt == 1:
            val, pos = buf[pos:pos + 8], pos + 8
        elif wt == 2:
            n, pos = read_varint(buf, pos)
            val, pos = buf[pos:pos + n], pos + n
        elif wt == 5:
            val, pos = buf[pos:pos + 4], pos + 4
        else:
            raise ValueError(f"unsupported wire type {wt}")
        yield num, wt, val


def read_model(path):
    """Pieces (text, score, type) and the precompiled charsmap of a sentencepiece .model file."""
    import struct
    data = open(path, "rb").read()
    pieces, charsmap = [], b""
    for num, _, val in fields(data):
        if num == 1:
            piece, score, ptype = "", 0.0, 1
            for n, _, v in fields(val):
                if n == 1:
                    piece = v.decode("utf-8")
                elif n == 2:
                    score = struct.unpack("<f", v)[0]
                elif n == 3:
                    ptype = v
            pieces.append((piece, score, ptype))
        elif num == 3:
            for n, _, v in fields(val):
                if n == 2:
                    charsmap = v
    return pieces, charsmap


def corpus_lines():
    bge = json.load(open(os.path.join(FIX, "bge", "tokenizer.json"), encoding="utf-8"))
    words = [w for w in bge["model"]["vocab"] if w.isalpha() and not w.startswith("[")]
    rng = random.Random(1234)
    lines = []
    for _ in range(20000):
        n = rng.randint(4, 14)
        line = " ".join(rng.choice(words) for _ in range(n))
        if rng.random() < 0.3:
            line = line.capitalize() + rng.choice([".", "!", "?", ",", ";"])
        lines.append(line)
    for _ in range(40):
        lines.extend(EXTRA_LINES)
    return lines


def special(content, tid, lstrip=False):
    return {"id": tid, "content": content, "single_word": False, "lstrip": lstrip, "rstrip": False,
            "normalized": False, "special": True}


def to_tokenizer_json(pieces, charsmap):
    # XLM-R layout: the four fairseq specials first, the sentencepiece pieces after its own three
    # control pieces (<unk>, <s>, </s>), and <mask> last.
    vocab = [["<s>", 0.0], ["<pad>", 0.0], ["</s>", 0.0], ["<unk>", 0.0]]
    vocab += [[p, s] for p, s, _ in pieces[3:]]
    vocab.append(["<mask>", 0.0])
    mask_id = len(vocab) - 1
    seq = lambda i, t: {"Sequence": {"id": i, "type_id": t}}
    tok = lambda i, t: {"SpecialToken": {"id": i, "type_id": t}}
    return {
        "version": "1.0",
        "truncation": None,
        "padding": None,
        "added_tokens": [special("<s>", 0), special("<pad>", 1), special("</s>", 2), special("<unk>", 3),
                         special("<mask>", mask_id, lstrip=True)],
        "normalizer": {"type": "Sequence", "normalizers": [
            {"type": "Precompiled", "precompiled_charsmap": base64.b64encode(charsmap).decode("ascii")},
            {"type": "Replace", "pattern": {"Regex": " {2,}"}, "content": " "},
        ]},
        "pre_tokenizer": {"type": "Metaspace", "replacement": "\u2581", "prepend_scheme": "always", "split": True},
        "post_processor": {
            "type": "TemplateProcessing",
            "single": [tok("<s>", 0), seq("A", 0), tok("</s>", 0)],
            "pair": [tok("<s>", 0), seq("A", 0), tok("</s>", 0), tok("</s>", 0), seq("B", 0), tok("</s>", 0)],
            "special_tokens": {
                "<s>": {"id": "<s>", "ids": [0], "tokens": ["<s>"]},
                "</s>": {"id": "</s>", "ids": [2], "tokens": ["</s>"]},
            },
        },
        "decoder": {"type": "Metaspace", "replacement": "\u2581", "prepend_scheme": "always", "split": True},
        "model": {"type": "Unigram", "unk_id": 3, "vocab": vocab, "byte_fallback": False},
    }


def main():
    with tempfile.TemporaryDirectory() as tmp:
        corpus = os.path.join(tmp, "corpus.txt")
        with open(corpus, "w", encoding="utf-8") as f:
            f.write("\n".join(corpus_lines()) + "\n")
        prefix = os.path.join(tmp, "spm")
        subprocess.run(["spm_train", f"--input={corpus}", f"--model_prefix={prefix}", "--model_type=unigram",
                        f"--vocab_size={VOCAB_SIZE}", "--normalization_rule_name=nmt_nfkc",
                        "--character_coverage=0.9995", "--seed_sentencepiece_size=100000",
                        "--num_threads=1", "--minloglevel=2"], check=True, capture_output=True)
        pieces, charsmap = read_model(prefix + ".model")
    if not charsmap:
        sys.exit("the trained model carries no precompiled charsmap")
    out = os.path.join(FIX, "unigram", "tokenizer.json")
    os.makedirs(os.path.dirname(out), exist_ok=True)
    with open(out, "w", encoding="utf-8") as f:
        json.dump(to_tokenizer_json(pieces, charsmap), f, ensure_ascii=False, indent=1)
        f.write("\n")
    print(f"wrote {out}: {len(pieces) - 3 + 5} pieces, charsmap {len(charsmap)} bytes")


if __name__ == "__main__":
    main()
