#!/usr/bin/python3
"""Full-size benchmark models with random weights (the compute is what matters).

    gen_bench_models.py <models_dir>

Writes the catalogue layout: bge-small/ (BERT small shape: 12 layers, 384 wide),
bge-base/ (BERT base shape: 12 layers, 768 wide), each as model.onnx (fp32) and
model.int8.onnx (weights int8, activations quantised dynamically per run, the
MatMulInteger form), and bge-reranker-base/model.onnx (XLM-R base shape with a
classification head, logits [batch, 1]). Tokenizers come from tests/fixtures.
Existing files are kept, so a second run costs nothing.
"""
import shutil
import sys
from pathlib import Path

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

REPO = Path(__file__).resolve().parents[1]
OPSET = 17


class Builder:
    def __init__(self, seed, quantize):
        self.rng = np.random.default_rng(seed)
        self.quantize = quantize
        self.nodes = []
        self.inits = []
        self.n = 0

    def name(self, base):
        self.n += 1
        return f"{base}_{self.n}"

    def const(self, array, base="c"):
        name = self.name(base)
        self.inits.append(numpy_helper.from_array(np.asarray(array), name))
        return name

    def weight(self, shape, base="w"):
        return self.const(self.rng.normal(0.0, 0.02, size=shape).astype(np.float32), base)

    def op(self, op_type, inputs, n_out=1, **attrs):
        outs = [self.name(op_type.lower()) for _ in range(n_out)]
        self.nodes.append(helper.make_node(op_type, inputs, outs, **attrs))
        return outs[0] if n_out == 1 else outs

    def linear(self, x, fan_in, fan_out):
        bias = self.const(np.zeros(fan_out, np.float32), "b")
        if not self.quantize:
            return self.op("Add", [self.op("MatMul", [x, self.weight((fan_in, fan_out))]), bias])
        w = self.rng.normal(0.0, 0.02, size=(fan_in, fan_out)).astype(np.float32)
        w_scale = np.float32(np.abs(w).max() / 127.0)
        wq = np.clip(np.round(w / w_scale), -127, 127).astype(np.int8)
        xq, xs, xzp = self.op("DynamicQuantizeLinear", [x], n_out=3)
        acc = self.op("MatMulInteger", [xq, self.const(wq, "wq"), xzp, self.const(np.int8(0), "wzp")])
        scale = self.op("Mul", [xs, self.const(w_scale, "ws")])
        y = self.op("Mul", [self.op("Cast", [acc], to=TensorProto.FLOAT), scale])
        return self.op("Add", [y, bias])

    def layer_norm(self, x, width):
        return self.op("LayerNormalization", [x, self.const(np.ones(width, np.float32), "g"),
                                              self.const(np.zeros(width, np.float32), "beta")],
                       axis=-1, epsilon=1e-12)

    def gelu(self, x):
        inner = self.op("Erf", [self.op("Div", [x, self.const(np.float32(np.sqrt(2.0)))])])
        return self.op("Mul", [self.op("Mul", [x, self.const(np.float32(0.5))]),
                               self.op("Add", [inner, self.const(np.float32(1.0))])])


def encoder(b, vocab, width, layers, heads, inter, with_type_ids):
    head_dim = width // heads
    ids, mask = "input_ids", "attention_mask"
    seq = b.op("Gather", [b.op("Shape", [ids]), b.const(np.int64(1))], axis=0)
    positions = b.op("Range", [b.const(np.int64(0)), seq, b.const(np.int64(1))])
    x = b.op("Add", [b.op("Gather", [b.weight((vocab, width), "word"), ids]),
                     b.op("Gather", [b.weight((514, width), "pos"), positions])])
    if with_type_ids:
        x = b.op("Add", [x, b.op("Gather", [b.weight((2, width), "type"), "token_type_ids"])])
    x = b.layer_norm(x, width)
    # [B, S] mask -> additive [B, 1, 1, S] bias
    m = b.op("Cast", [b.op("Unsqueeze", [mask, b.const(np.array([1, 2], np.int64))])], to=TensorProto.FLOAT)
    bias = b.op("Mul", [b.op("Sub", [b.const(np.float32(1.0)), m]), b.const(np.float32(-10000.0))])
    split = b.const(np.array([0, 0, heads, head_dim], np.int64))
    merge = b.const(np.array([0, 0, width], np.int64))
    for _ in range(layers):
        q = b.op("Transpose", [b.op("Reshape", [b.linear(x, width, width), split])], perm=[0, 2, 1, 3])
        k = b.op("Transpose", [b.op("Reshape", [b.linear(x, width, width), split])], perm=[0, 2, 3, 1])
        v = b.op("Transpose", [b.op("Reshape", [b.linear(x, width, width), split])], perm=[0, 2, 1, 3])
        scores = b.op("Add", [b.op("Mul", [b.op("MatMul", [q, k]), b.const(np.float32(1.0 / np.sqrt(head_dim)))]), bias])
        ctx = b.op("MatMul", [b.op("Softmax", [scores], axis=-1), v])
        ctx = b.op("Reshape", [b.op("Transpose", [ctx], perm=[0, 2, 1, 3]), merge])
        x = b.layer_norm(b.op("Add", [x, b.linear(ctx, width, width)]), width)
        ff = b.linear(b.gelu(b.linear(x, width, inter)), inter, width)
        x = b.layer_norm(b.op("Add", [x, ff]), width)
    return x


def save(b, out_name, out_shape, inputs, path):
    b.nodes[-1].output[0] = out_name
    graph = helper.make_graph(
        b.nodes, "bench",
        [helper.make_tensor_value_info(n, TensorProto.INT64, ["batch", "sequence"]) for n in inputs],
        [helper.make_tensor_value_info(out_name, TensorProto.FLOAT, out_shape)],
        b.inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)])
    model.ir_version = 8
    path.parent.mkdir(parents=True, exist_ok=True)
    tmp = path.with_suffix(".tmp")
    onnx.save(model, str(tmp))
    tmp.rename(path)


def embedder(path, width, quantize, seed):
    b = Builder(seed, quantize)
    x = encoder(b, 30522, width, 12, 12, 4 * width, True)
    b.op("Identity", [x])
    save(b, "last_hidden_state", ["batch", "sequence", width], ["input_ids", "attention_mask", "token_type_ids"], path)


def reranker(path, seed):
    b = Builder(seed, False)
    x = encoder(b, 250002, 768, 12, 12, 3072, False)
    cls = b.op("Gather", [x, b.const(np.int64(0))], axis=1)
    hidden = b.op("Tanh", [b.linear(cls, 768, 768)])
    b.linear(hidden, 768, 1)
    save(b, "logits", ["batch", 1], ["input_ids", "attention_mask"], path)


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    root = Path(sys.argv[1])
    fixtures = REPO / "tests" / "fixtures" / "tokenizers"
    jobs = [
        (root / "bge-small" / "model.onnx", lambda p: embedder(p, 384, False, 1)),
        (root / "bge-small" / "model.int8.onnx", lambda p: embedder(p, 384, True, 1)),
        (root / "bge-base" / "model.onnx", lambda p: embedder(p, 768, False, 2)),
        (root / "bge-base" / "model.int8.onnx", lambda p: embedder(p, 768, True, 2)),
        (root / "bge-reranker-base" / "model.onnx", lambda p: reranker(p, 3)),
    ]
    for path, make in jobs:
        if not path.exists():
            print(f"generating {path}", flush=True)
            make(path)
    for d, tok in (("bge-small", "bge"), ("bge-base", "bge"), ("bge-reranker-base", "unigram")):
        dest = root / d / "tokenizer.json"
        if not dest.exists():
            shutil.copyfile(fixtures / tok / "tokenizer.json", dest)


if __name__ == "__main__":
    main()
