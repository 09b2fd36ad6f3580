#!/usr/bin/python3
"""Small ONNX graphs with the real input and output names, for tests and demos.

Usage:
    /usr/bin/python3 scripts/gen_test_models.py <models_dir> [--only small|base|reranker ...]
    /usr/bin/python3 scripts/gen_test_models.py <dir> --unit-graphs

The first form lays out a models directory the way the daemon expects it:

    <models_dir>/bge-small/model.onnx          outputs last_hidden_state [batch, seq, 16] and pooler_output
    <models_dir>/bge-small/model.int8.onnx     dynamically quantised (DynamicQuantizeLinear + MatMulInteger)
    <models_dir>/bge-small/tokenizer.json
    <models_dir>/bge-base/model.onnx           outputs last_hidden_state and a rank-2 "embeddings" [batch, 24]
    <models_dir>/bge-base/model.int8.onnx      quantised, without a token_type_ids input
    <models_dir>/bge-base/tokenizer.json
    <models_dir>/bge-reranker-base/model.onnx  inputs input_ids, attention_mask; output logits [batch, 1]
    <models_dir>/bge-reranker-base/tokenizer.json

--only limits the output to the named groups (repeatable). --slow N adds N wide
dense layers to every encoder whose result is multiplied by zero: the outputs
stay exactly those of the plain graphs, but each run costs real CPU time (for
tests of the daemon under load). The tokenizer files
are copied from tests/fixtures/tokenizers (bge for the embedders, unigram for
the reranker). The daemon reports dimensions from its catalogue, so the small
widths here do not show on the wire.

The second form writes extra graphs used by the unit tests of the inference
code (output choice, rank errors, reranker score counts); see UNIT_GRAPHS.

Every graph is a small BERT-like stack: token, type and position embeddings,
a dense layer with tanh, a masked mean over the sequence mixed back into each
token, and a second dense layer. Its values therefore depend on the ids, the
attention mask and the type ids. Weights come from fixed seeds, so the same
command always writes the same bytes.
"""
import argparse
import os
import shutil
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TOKENIZERS = os.path.join(REPO, "tests", "fixtures", "tokenizers")
FALLBACK_BGE_TOKENIZER = "/work/shared/data/bge-en-v1.5-tokenizer.json"
ID_BUCKETS = 997
MAX_POSITIONS = 512
OPSET = 13
SLOW_WIDTH = 1024
slow_layers = 0  # set by --slow


class GraphBuilder:
    def __init__(self, seed):
        self.rng = np.random.default_rng(seed)
        self.nodes = []
        self.inits = []
        self.counter = 0

    def name(self, base):
        self.counter += 1
        return f"{base}_{self.counter}"

    def const(self, base, array):
        n = self.name(base)
        self.inits.append(numpy_helper.from_array(np.asarray(array), n))
        return n

    def weight(self, base, shape, scale):
        return self.const(base, (self.rng.standard_normal(shape) * scale).astype(np.float32))

    def op(self, op_type, inputs, base=None, outputs=1, out_names=None, **attrs):
        names = out_names or [self.name(base or op_type.lower()) for _ in range(outputs)]
        self.nodes.append(helper.make_node(op_type, inputs, names, **attrs))
        return names[0] if len(names) == 1 else names


def dense(g, x, dim_in, dim_out, quantized):
    """x @ W + b, either in float or through an 8-bit dynamic quantisation path."""
    w = (g.rng.standard_normal((dim_in, dim_out)) * (1.0 / np.sqrt(dim_in))).astype(np.float32)
    b = g.const("b", (g.rng.standard_normal(dim_out) * 0.1).astype(np.float32))
    if not quantized:
        return g.op("Add", [g.op("MatMul", [x, g.const("w", w)]), b])
    w_scale = np.float32(np.abs(w).max() / 127.0)
    w_q = np.clip(np.round(w / w_scale), -127, 127).astype(np.int8)
    xq, x_scale, x_zp = g.op("DynamicQuantizeLinear", [x], outputs=3)
    acc = g.op("MatMulInteger", [xq, g.const("wq", w_q), x_zp, g.const("wzp", np.int8(0))])
    scale = g.op("Mul", [x_scale, g.const("wscale", w_scale)])
    return g.op("Add", [g.op("Mul", [g.op("Cast", [acc], to=TensorProto.FLOAT), scale]), b])


def encoder(g, dim, with_types, quantized):
    """Returns (hidden [batch, seq, dim], first-token state [batch, dim])."""
    ids = g.op("Mod", ["input_ids", g.const("buckets", np.int64(ID_BUCKETS))])
    h = g.op("Gather", [g.weight("tok_emb", (ID_BUCKETS, dim), 0.5), ids])
    if with_types:
        types = g.op("Mod", ["token_type_ids", g.const("two", np.int64(2))])
        h = g.op("Add", [h, g.op("Gather", [g.weight("type_emb", (2, dim), 0.5), types])])
    seq = g.op("Gather", [g.op("Shape", ["input_ids"]), g.const("one", np.int64(1))], axis=0)
    pos = g.op("Range", [g.const("zero", np.int64(0)), seq, g.const("step", np.int64(1))])
    h = g.op("Add", [h, g.op("Gather", [g.weight("pos_emb", (MAX_POSITIONS, dim), 0.1), pos])])
    h1 = g.op("Tanh", [dense(g, h, dim, dim, quantized)])
    if slow_layers:
        # Work whose result is dropped (times zero): the values stay those of the plain graph.
        x = g.op("Tanh", [dense(g, h1, dim, SLOW_WIDTH, False)])
        for _ in range(slow_layers):
            x = g.op("Tanh", [dense(g, x, SLOW_WIDTH, SLOW_WIDTH, False)])
        dropped = g.op("ReduceMean", [x], axes=[2], keepdims=1)
        h1 = g.op("Add", [h1, g.op("Mul", [dropped, g.const("nothing", np.float32(0.0))])])
    mask = g.op("Unsqueeze", [g.op("Cast", ["attention_mask"], to=TensorProto.FLOAT), g.const("ax", np.array([2], np.int64))])
    total = g.op("ReduceSum", [g.op("Mul", [h1, mask]), g.const("ax1", np.array([1], np.int64))], keepdims=1)
    count = g.op("Max", [g.op("ReduceSum", [mask, g.const("ax1", np.array([1], np.int64))], keepdims=1),
                         g.const("floor", np.float32(1.0))])
    ctx = g.op("Div", [total, count])
    hidden = g.op("Tanh", [dense(g, g.op("Add", [h1, ctx]), dim, dim, quantized)])
    first = g.op("Gather", [hidden, g.const("first", np.int64(0))], axis=1)
    return hidden, first


def inputs_for(with_types):
    names = ["input_ids", "attention_mask"] + (["token_type_ids"] if with_types else [])
    return [helper.make_tensor_value_info(n, TensorProto.INT64, ["batch", "seq"]) for n in names]


def float_out(name, dims):
    return helper.make_tensor_value_info(name, TensorProto.FLOAT, dims)


def save(g, path, inputs, outputs):
    graph = helper.make_graph(g.nodes, "kavo_test_graph", inputs, outputs, g.inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)], producer_name="kavo-tests")
    model.ir_version = 8
    onnx.checker.check_model(model)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    onnx.save(model, path)


def identity_to(g, src, name):
    g.op("Identity", [src], out_names=[name])


def bert_graph(path, seed, dim, with_types, quantized, outputs):
    """outputs: list of 'last_hidden_state', 'pooler_output', 'embeddings', 'logits3' in graph order."""
    g = GraphBuilder(seed)
    hidden, first = encoder(g, dim, with_types, quantized)
    declared = []
    for out in outputs:
        if out == "last_hidden_state":
            identity_to(g, hidden, out)
            declared.append(float_out(out, ["batch", "seq", dim]))
        elif out == "pooler_output":
            identity_to(g, g.op("Tanh", [dense(g, first, dim, dim, False)]), out)
            declared.append(float_out(out, ["batch", dim]))
        elif out == "embeddings":
            identity_to(g, first, out)
            declared.append(float_out(out, ["batch", dim]))
        elif out == "embeddings_rank3":
            identity_to(g, hidden, "embeddings")
            declared.append(float_out("embeddings", ["batch", "seq", dim]))
        elif out == "logits3":
            identity_to(g, hidden, "logits")
            declared.append(float_out("logits", ["batch", "seq", dim]))
        else:
            raise ValueError(out)
    save(g, path, inputs_for(with_types), declared)


def reranker_graph(path, seed, dim, with_types=False, out_name="logits", per_row=1):
    g = GraphBuilder(seed)
    _, first = encoder(g, dim, with_types, False)
    logits = dense(g, first, dim, per_row, False)
    identity_to(g, logits, out_name)
    save(g, path, inputs_for(with_types), [float_out(out_name, ["batch", per_row])])


def first_id_scorer(path, out_name="logits", mode="one"):
    """Score = input_ids[:, 0] / 2: a test sets exact scores (ties, order) through the ids.
    mode 'one' gives [batch, 1], 'two' gives [batch, 2] (two values per row), 'first_row' gives [1, 1]."""
    g = GraphBuilder(0)
    col = g.op("Slice", ["input_ids", g.const("s", np.array([0], np.int64)), g.const("e", np.array([1], np.int64)),
                         g.const("a", np.array([1], np.int64))])
    score = g.op("Div", [g.op("Cast", [col], to=TensorProto.FLOAT), g.const("half", np.float32(2.0))])
    # The mask takes part so the graph uses both inputs.
    mask0 = g.op("Slice", ["attention_mask", g.const("s", np.array([0], np.int64)), g.const("e", np.array([1], np.int64)),
                           g.const("a", np.array([1], np.int64))])
    score = g.op("Add", [score, g.op("Mul", [g.op("Cast", [mask0], to=TensorProto.FLOAT), g.const("z", np.float32(0.0))])])
    dims = ["batch", 1]
    if mode == "two":
        score = g.op("Concat", [score, g.op("Neg", [score])], axis=1)
        dims = ["batch", 2]
    elif mode == "first_row":
        score = g.op("Slice", [score, g.const("s", np.array([0], np.int64)), g.const("e", np.array([1], np.int64)),
                               g.const("a", np.array([0], np.int64))])
        dims = [1, 1]
    identity_to(g, score, out_name)
    save(g, path, inputs_for(False), [float_out(out_name, dims)])


def copy_tokenizer(kind, dest_dir):
    src = os.path.join(TOKENIZERS, kind, "tokenizer.json")
    if not os.path.exists(src) and kind == "bge":
        src = FALLBACK_BGE_TOKENIZER
    if not os.path.exists(src):
        sys.exit(f"gen_test_models: tokenizer fixture missing: {src}")
    os.makedirs(dest_dir, exist_ok=True)
    shutil.copyfile(src, os.path.join(dest_dir, "tokenizer.json"))


def write_models(models_dir, groups):
    if "small" in groups:
        d = os.path.join(models_dir, "bge-small")
        bert_graph(os.path.join(d, "model.onnx"), 11, 16, True, False, ["last_hidden_state", "pooler_output"])
        bert_graph(os.path.join(d, "model.int8.onnx"), 11, 16, True, True, ["last_hidden_state", "pooler_output"])
        copy_tokenizer("bge", d)
    if "base" in groups:
        d = os.path.join(models_dir, "bge-base")
        bert_graph(os.path.join(d, "model.onnx"), 22, 24, True, False, ["last_hidden_state", "embeddings"])
        bert_graph(os.path.join(d, "model.int8.onnx"), 22, 24, False, True, ["last_hidden_state"])
        copy_tokenizer("bge", d)
    if "reranker" in groups:
        d = os.path.join(models_dir, "bge-reranker-base")
        reranker_graph(os.path.join(d, "model.onnx"), 33, 16)
        copy_tokenizer("unigram", d)


# Extra graphs for the unit tests of the inference code.
UNIT_GRAPHS = {
    "hidden_and_pooled.onnx": lambda p: bert_graph(p, 11, 16, True, False, ["last_hidden_state", "pooler_output"]),
    "embeddings_second.onnx": lambda p: bert_graph(p, 22, 24, True, False, ["last_hidden_state", "embeddings"]),
    "no_type_ids.onnx": lambda p: bert_graph(p, 44, 8, False, False, ["last_hidden_state"]),
    "logits_only.onnx": lambda p: bert_graph(p, 55, 8, True, False, ["logits3"]),
    "embeddings_rank3.onnx": lambda p: bert_graph(p, 66, 8, True, False, ["embeddings_rank3"]),
    "pooled_first.onnx": lambda p: bert_graph(p, 77, 8, True, False, ["pooler_output"]),
    "int8.onnx": lambda p: bert_graph(p, 11, 16, True, True, ["last_hidden_state"]),
    "reranker.onnx": lambda p: reranker_graph(p, 33, 16),
    "reranker_type_ids.onnx": lambda p: reranker_graph(p, 34, 16, with_types=True),
    "reranker_scores_named.onnx": lambda p: reranker_graph(p, 35, 16, out_name="scores"),
    "scorer_first_id.onnx": lambda p: first_id_scorer(p),
    "scorer_two_per_row.onnx": lambda p: first_id_scorer(p, mode="two"),
    "scorer_first_row_only.onnx": lambda p: first_id_scorer(p, mode="first_row"),
}


def main():
    ap = argparse.ArgumentParser(description="Write small test ONNX graphs and tokenizers.")
    ap.add_argument("models_dir")
    ap.add_argument("--only", action="append", choices=["small", "base", "reranker"])
    ap.add_argument("--unit-graphs", action="store_true", help="write the unit-test graphs instead")
    ap.add_argument("--slow", type=int, default=0, metavar="N", help="add N wide layers of dropped work")
    args = ap.parse_args()
    global slow_layers
    slow_layers = args.slow
    os.makedirs(args.models_dir, exist_ok=True)
    if args.unit_graphs:
        for name, make in UNIT_GRAPHS.items():
            make(os.path.join(args.models_dir, name))
        return
    write_models(args.models_dir, set(args.only or ["small", "base", "reranker"]))


if __name__ == "__main__":
    main()
