#!/usr/bin/env python3
"""Writes a tiny Whisper-shaped encoder/decoder pair whose greedy decode always yields one
fixed token sequence, plus its tokens file.
Usage: make_tiny_whisper.py OUTDIR [--multilingual] [--broken]
--broken gives the encoder an operator no runtime knows (the model fails to load)."""
import base64
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

TEXT = ["roll", " for", " initi", "ative,", " the", " goblins", " attack"]
N_CTX, N_STATE, N_LAYER, N_MELS = 32, 4, 1, 80
EOT, SOT, TRANSLATE, TRANSCRIBE, NO_SPEECH, NO_TIMESTAMPS, BLANK = 7, 8, 9, 10, 11, 12, 13
LANGS = {"en": 14, "de": 15}
VOCAB = 16


def encoder(multilingual, broken=False):
    nodes = [helper.make_node("NoSuchOperator", ["mel"], ["mean"])] if broken else [
        helper.make_node("ReduceMean", ["mel"], ["mean"], axes=[1], keepdims=1),  # (1,1,T)
    ]
    nodes += [
        helper.make_node("Transpose", ["mean"], ["col"], perm=[0, 2, 1]),           # (1,T,1)
        helper.make_node("Unsqueeze", ["col", "axis0"], ["col4"]),                  # (1,1,T,1)
        helper.make_node("Expand", ["col4", "shape"], ["cross_k"]),                 # (1,1,T,4)
        helper.make_node("Identity", ["cross_k"], ["cross_v"]),
    ]
    inits = [numpy_helper.from_array(np.array([0], dtype=np.int64), "axis0"),
             numpy_helper.from_array(np.array([1, 1, 1, N_STATE], dtype=np.int64), "shape")]
    graph = helper.make_graph(
        nodes, "encoder",
        [helper.make_tensor_value_info("mel", TensorProto.FLOAT, [1, N_MELS, "T"])],
        [helper.make_tensor_value_info("cross_k", TensorProto.FLOAT, [1, 1, "T", N_STATE]),
         helper.make_tensor_value_info("cross_v", TensorProto.FLOAT, [1, 1, "T", N_STATE])],
        inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
    meta = {
        "model_type": "whisper-tiny-test", "n_mels": N_MELS, "n_text_layer": N_LAYER, "n_text_ctx": N_CTX,
        "n_text_state": N_STATE, "n_vocab": VOCAB, "sot": SOT, "eot": EOT, "blank_id": BLANK,
        "no_speech": NO_SPEECH, "translate": TRANSLATE, "transcribe": TRANSCRIBE,
        "is_multilingual": int(multilingual), "no_timestamps": NO_TIMESTAMPS,
    }
    if multilingual:
        meta["sot_sequence"] = f"{SOT},{LANGS['en']},{TRANSCRIBE}"
        meta["all_language_tokens"] = ",".join(str(t) for t in LANGS.values())
        meta["all_language_codes"] = ",".join(LANGS.keys())
    else:
        meta["sot_sequence"] = str(SOT)
    helper.set_model_props(model, {k: str(v) for k, v in meta.items()})
    return model


def decoder(multilingual):
    initial = (4 if multilingual else 2)  # start tokens plus no_timestamps
    table = np.zeros((N_CTX, VOCAB), dtype=np.float32)
    table[:, EOT] = 1.0
    for i, _ in enumerate(TEXT):
        row = initial - 1 + i
        table[row, :] = 0.0
        table[row, i] = 1.0
    cache = [N_LAYER, 1, N_CTX, N_STATE]
    nodes = [
        helper.make_node("Shape", ["tokens"], ["tshape"]),
        helper.make_node("ConstantOfShape", ["tshape"], ["ones"],
                         value=numpy_helper.from_array(np.array([1], dtype=np.int64))),
        helper.make_node("CumSum", ["ones", "axis1"], ["count"]),
        helper.make_node("Sub", ["count", "one"], ["position"]),
        helper.make_node("Add", ["position", "offset"], ["index"]),
        helper.make_node("Gather", ["table", "index"], ["logits"], axis=0),  # (1,n,V)
        helper.make_node("Identity", ["in_k"], ["out_k"]),
        helper.make_node("Identity", ["in_v"], ["out_v"]),
    ]
    inits = [numpy_helper.from_array(table, "table"),
             numpy_helper.from_array(np.array(1, dtype=np.int64), "axis1"),
             numpy_helper.from_array(np.array(1, dtype=np.int64), "one")]
    graph = helper.make_graph(
        nodes, "decoder",
        [helper.make_tensor_value_info("tokens", TensorProto.INT64, [1, "n"]),
         helper.make_tensor_value_info("in_k", TensorProto.FLOAT, cache),
         helper.make_tensor_value_info("in_v", TensorProto.FLOAT, cache),
         helper.make_tensor_value_info("cross_k", TensorProto.FLOAT, [1, 1, "T", N_STATE]),
         helper.make_tensor_value_info("cross_v", TensorProto.FLOAT, [1, 1, "T", N_STATE]),
         helper.make_tensor_value_info("offset", TensorProto.INT64, [1])],
        [helper.make_tensor_value_info("logits", TensorProto.FLOAT, [1, "n", VOCAB]),
         helper.make_tensor_value_info("out_k", TensorProto.FLOAT, cache),
         helper.make_tensor_value_info("out_v", TensorProto.FLOAT, cache)],
        inits)
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])


def main():
    out = sys.argv[1]
    multilingual = "--multilingual" in sys.argv[2:]
    onnx.save(encoder(multilingual, "--broken" in sys.argv[2:]), f"{out}/encoder.onnx")
    onnx.save(decoder(multilingual), f"{out}/decoder.onnx")
    with open(f"{out}/tokens.txt", "w") as f:
        for i, piece in enumerate(TEXT):
            f.write(f"{base64.b64encode(piece.encode()).decode()} {i}\n")


if __name__ == "__main__":
    main()
