#!/usr/bin/env python3
"""Writes a Whisper-small-shaped encoder/decoder pair with random weights, plus its tokens
file, for benchmarks: the architecture, sizes, inputs and outputs of the published int8 export
(d_model 768, 12 heads, 12 encoder and 12 decoder layers, MLP 3072, 51,865 tokens, text
context 448; every weight MatMul int8 with dynamic quantization of its input, convolutions and
embeddings in float), about 110 MB and 260 MB.

The decoder does all the work of a real one per token; a bias on its logits then ends the
greedy decode after a set number of text tokens. The number is chosen by the language: "tK"
(K = 1..60) ends after K tokens, "en" after 15. Each text token is " wN".

Usage: make_small_whisper.py OUTDIR
"""
import base64
import math
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

N_MELS, D, HEADS, ENC_LAYERS, DEC_LAYERS, MLP = 80, 768, 12, 12, 12, 3072
VOCAB, N_CTX, N_AUDIO_CTX = 51865, 448, 1500
EOT, SOT, LANG0, TRANSLATE, TRANSCRIBE = 50257, 50258, 50259, 50358, 50359
SOT_PREV, NO_SPEECH, NO_TIMESTAMPS, BLANK = 50361, 50362, 50363, 220
TEXT0 = 1000  # the first text token a decode yields
LANGS = [("en", 15)] + [(f"t{k}", k) for k in range(1, 61)]
N_INITIAL = 4  # sot, language, task, no_timestamps

rng = np.random.default_rng(1234)


class Graph:
    def __init__(self):
        self.nodes, self.inits, self.count = [], [], 0

    def name(self, hint):
        self.count += 1
        return f"{hint}_{self.count}"

    def const(self, value, hint="c"):
        n = self.name(hint)
        self.inits.append(numpy_helper.from_array(np.asarray(value), n))
        return n

    def op(self, kind, inputs, hint=None, outputs=1, **attrs):
        outs = [self.name(hint or kind.lower()) for _ in range(outputs)]
        self.nodes.append(helper.make_node(kind, inputs, outs, **attrs))
        return outs[0] if outputs == 1 else outs

    def linear(self, x, din, dout, bias=True):
        """x @ W (+ b) with W int8, as dynamic quantization of a MatMul leaves it."""
        scale = math.sqrt(3.0) / (127.0 * math.sqrt(din))
        w = self.const(rng.integers(-127, 128, size=(din, dout), dtype=np.int8), "w")
        xq, xs, xz = self.op("DynamicQuantizeLinear", [x], "xq", outputs=3)
        y = self.op("MatMulInteger", [xq, w, xz, self.const(np.int8(0), "wz")])
        y = self.op("Cast", [y], to=TensorProto.FLOAT)
        y = self.op("Mul", [y, self.op("Mul", [xs, self.const(np.float32(scale), "ws")])])
        if bias:
            y = self.op("Add", [y, self.const(rng.normal(0, 0.02, dout).astype(np.float32), "b")])
        return y

    def norm(self, x):
        return self.op("LayerNormalization", [x, self.const(np.ones(D, np.float32), "g"),
                                              self.const(np.zeros(D, np.float32), "beta")], axis=-1, epsilon=1e-5)

    def gelu(self, x):
        e = self.op("Erf", [self.op("Mul", [x, self.const(np.float32(1 / math.sqrt(2)))])])
        return self.op("Mul", [self.op("Mul", [x, self.const(np.float32(0.5))]),
                               self.op("Add", [e, self.const(np.float32(1.0))])])

    def heads(self, x, perm):
        r = self.op("Reshape", [x, self.const(np.array([1, -1, HEADS, D // HEADS], np.int64))])
        return self.op("Transpose", [r], perm=perm)

    def attention(self, q, k, v, mask=None):
        s = self.op("MatMul", [self.heads(q, [0, 2, 1, 3]), self.heads(k, [0, 2, 3, 1])])
        s = self.op("Mul", [s, self.const(np.float32(1 / math.sqrt(D // HEADS)))])
        if mask is not None:
            s = self.op("Add", [s, mask])
        o = self.op("MatMul", [self.op("Softmax", [s], axis=-1), self.heads(v, [0, 2, 1, 3])])
        o = self.op("Transpose", [o], perm=[0, 2, 1, 3])
        return self.op("Reshape", [o, self.const(np.array([1, -1, D], np.int64))])

    def mlp(self, x):
        return self.linear(self.gelu(self.linear(self.norm(x), D, MLP)), MLP, D)

    def stack(self, parts):
        return self.op("Concat", [self.op("Unsqueeze", [p, self.const(np.array([0], np.int64))]) for p in parts], axis=0)


def meta():
    return {
        "model_type": "whisper-small-shaped", "n_mels": N_MELS, "n_audio_ctx": N_AUDIO_CTX, "n_audio_state": D,
        "n_audio_head": HEADS, "n_audio_layer": ENC_LAYERS, "n_vocab": VOCAB, "n_text_ctx": N_CTX, "n_text_state": D,
        "n_text_head": HEADS, "n_text_layer": DEC_LAYERS, "sot": SOT, "eot": EOT, "blank_id": BLANK,
        "no_speech": NO_SPEECH, "translate": TRANSLATE, "transcribe": TRANSCRIBE, "sot_prev": SOT_PREV,
        "no_timestamps": NO_TIMESTAMPS, "is_multilingual": 1, "sot_sequence": f"{SOT},{LANG0},{TRANSCRIBE}",
        "all_language_tokens": ",".join(str(LANG0 + i) for i in range(len(LANGS))),
        "all_language_codes": ",".join(code for code, _ in LANGS),
    }


def encoder():
    g = Graph()
    x = g.op("Conv", ["mel", g.const(rng.normal(0, 0.05, (D, N_MELS, 3)).astype(np.float32), "conv1"),
                      g.const(np.zeros(D, np.float32))], pads=[1, 1])
    x = g.gelu(x)
    x = g.op("Conv", [x, g.const(rng.normal(0, 0.02, (D, D, 3)).astype(np.float32), "conv2"),
                      g.const(np.zeros(D, np.float32))], pads=[1, 1], strides=[2])
    x = g.op("Transpose", [g.gelu(x)], perm=[0, 2, 1])  # (1, T/2, D)
    frames = g.op("Shape", [x], start=1, end=2)
    pos = g.const(rng.normal(0, 0.02, (N_AUDIO_CTX, D)).astype(np.float32), "pos")
    x = g.op("Add", [x, g.op("Slice", [pos, g.const(np.array([0], np.int64)), frames, g.const(np.array([0], np.int64))])])
    for _ in range(ENC_LAYERS):
        h = g.norm(x)
        a = g.attention(g.linear(h, D, D), g.linear(h, D, D, bias=False), g.linear(h, D, D))
        x = g.op("Add", [x, g.linear(a, D, D)])
        x = g.op("Add", [x, g.mlp(x)])
    x = g.norm(x)
    ks = [g.linear(x, D, D, bias=False) for _ in range(DEC_LAYERS)]
    vs = [g.linear(x, D, D) for _ in range(DEC_LAYERS)]
    g.nodes.append(helper.make_node("Identity", [g.stack(ks)], ["n_layer_cross_k"]))
    g.nodes.append(helper.make_node("Identity", [g.stack(vs)], ["n_layer_cross_v"]))
    cross = [DEC_LAYERS, 1, "T2", D]
    graph = helper.make_graph(
        g.nodes, "encoder", [helper.make_tensor_value_info("mel", TensorProto.FLOAT, [1, N_MELS, "T"])],
        [helper.make_tensor_value_info("n_layer_cross_k", TensorProto.FLOAT, cross),
         helper.make_tensor_value_info("n_layer_cross_v", TensorProto.FLOAT, cross)], g.inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
    model.ir_version = 8
    helper.set_model_props(model, {k: str(v) for k, v in meta().items()})
    return model


def decoder():
    g = Graph()
    i64 = lambda *v: g.const(np.array(v, np.int64))  # noqa: E731
    n = g.op("Shape", ["tokens"], start=1, end=2)
    end = g.op("Add", ["offset", n])
    embedding = g.const(rng.normal(0, 0.02, (VOCAB, D)).astype(np.float32), "embedding")
    x = g.op("Gather", [embedding, "tokens"], axis=0)  # (1, n, D)
    pos = g.const(rng.normal(0, 0.02, (N_CTX, D)).astype(np.float32), "pos")
    x = g.op("Add", [x, g.op("Slice", [pos, "offset", end, i64(0)])])
    # causal mask over the keys 0..end-1 for the queries offset..end-1
    queries = g.op("Add", [g.op("Range", [i64(0), g.op("Squeeze", [n]), i64(1)]), "offset"])
    keys = g.op("Range", [i64(0), g.op("Squeeze", [end]), i64(1)])
    later = g.op("Greater", [g.op("Unsqueeze", [keys, i64(0)]), g.op("Unsqueeze", [queries, i64(1)])])
    mask = g.op("Where", [later, g.const(np.float32(-1e9)), g.const(np.float32(0))])
    out_k, out_v = [], []
    for layer in range(DEC_LAYERS):
        h = g.norm(x)
        q, k, v = g.linear(h, D, D), g.linear(h, D, D, bias=False), g.linear(h, D, D)
        caches = []
        for name, new in (("in_n_layer_self_k_cache", k), ("in_n_layer_self_v_cache", v)):
            cache = g.op("Gather", [name, g.const(np.int64(layer))], axis=0)  # (1, N_CTX, D)
            before = g.op("Slice", [cache, i64(0), "offset", i64(1)])
            after = g.op("Slice", [cache, end, i64(N_CTX), i64(1)])
            caches.append(g.op("Concat", [before, new, after], axis=1))
        out_k.append(caches[0])
        out_v.append(caches[1])
        a = g.attention(q, g.op("Slice", [caches[0], i64(0), end, i64(1)]),
                        g.op("Slice", [caches[1], i64(0), end, i64(1)]), mask)
        x = g.op("Add", [x, g.linear(a, D, D)])
        h = g.norm(x)
        a = g.attention(g.linear(h, D, D), g.op("Gather", ["n_layer_cross_k", g.const(np.int64(layer))], axis=0),
                        g.op("Gather", ["n_layer_cross_v", g.const(np.int64(layer))], axis=0))
        x = g.op("Add", [x, g.linear(a, D, D)])
        x = g.op("Add", [x, g.mlp(x)])
    x = g.norm(x)
    logits = g.op("MatMul", [x, g.op("Transpose", [embedding], perm=[1, 0])])  # (1, n, V)

    # The number of text tokens to yield: from the language token on the first run, kept
    # afterwards in the last slot of the first key cache, which attention never reaches.
    table = np.zeros(VOCAB, np.float32)
    for i, (_, count) in enumerate(LANGS):
        table[LANG0 + i] = count
    slot = i64(0, 0, N_CTX - 1, 0)
    from_language = g.op("ReduceMax", [g.op("Gather", [g.const(table, "counts"), "tokens"], axis=0)], keepdims=0)
    kept = g.op("Squeeze", [g.op("GatherND", ["in_n_layer_self_k_cache", g.op("Unsqueeze", [slot, i64(0)])])])
    first = g.op("Equal", [g.op("Squeeze", ["offset"]), g.const(np.int64(0))])
    count = g.op("Where", [first, from_language, kept])
    k_all = g.op("ScatterND", [g.stack(out_k), g.op("Unsqueeze", [slot, i64(0)]),
                               g.op("Unsqueeze", [count, i64(0)])])
    # Position p yields text token p - (N_INITIAL - 1), or eot once `count` are out.
    emitted = g.op("Sub", [queries, i64(N_INITIAL - 1)])
    done = g.op("GreaterOrEqual", [g.op("Cast", [emitted], to=TensorProto.FLOAT), count])
    text = g.op("Add", [g.op("Max", [emitted, g.const(np.int64(0))]), g.const(np.int64(TEXT0))])
    target = g.op("Where", [done, g.const(np.int64(EOT)), text])
    bias = g.op("OneHot", [target, g.const(np.array([VOCAB], np.int64)), g.const(np.array([0, 1e4], np.float32))],
                axis=-1)
    g.nodes.append(helper.make_node("Add", [logits, g.op("Unsqueeze", [bias, i64(0)])], ["logits"]))
    g.nodes.append(helper.make_node("Identity", [k_all], ["out_n_layer_self_k_cache"]))
    g.nodes.append(helper.make_node("Identity", [g.stack(out_v)], ["out_n_layer_self_v_cache"]))

    cache = [DEC_LAYERS, 1, N_CTX, D]
    cross = [DEC_LAYERS, 1, "T2", D]
    graph = helper.make_graph(
        g.nodes, "decoder",
        [helper.make_tensor_value_info("tokens", TensorProto.INT64, [1, "n"]),
         helper.make_tensor_value_info("in_n_layer_self_k_cache", TensorProto.FLOAT, cache),
         helper.make_tensor_value_info("in_n_layer_self_v_cache", TensorProto.FLOAT, cache),
         helper.make_tensor_value_info("n_layer_cross_k", TensorProto.FLOAT, cross),
         helper.make_tensor_value_info("n_layer_cross_v", TensorProto.FLOAT, cross),
         helper.make_tensor_value_info("offset", TensorProto.INT64, [1])],
        [helper.make_tensor_value_info("logits", TensorProto.FLOAT, [1, "n", VOCAB]),
         helper.make_tensor_value_info("out_n_layer_self_k_cache", TensorProto.FLOAT, cache),
         helper.make_tensor_value_info("out_n_layer_self_v_cache", TensorProto.FLOAT, cache)], g.inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
    model.ir_version = 8
    return model


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    # Written under a temporary name and moved into place, so that a stopped run leaves no
    # file that looks finished.
    for name, make in (("encoder.onnx", encoder), ("decoder.onnx", decoder)):
        onnx.save(make(), f"{out}/{name}.part")
        os.replace(f"{out}/{name}.part", f"{out}/{name}")
    with open(f"{out}/tokens.txt.part", "w") as f:
        for i in range(EOT):
            f.write(f"{base64.b64encode(f' w{i}'.encode()).decode()} {i}\n")
    os.replace(f"{out}/tokens.txt.part", f"{out}/tokens.txt")


if __name__ == "__main__":
    main()
