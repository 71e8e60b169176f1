#!/usr/bin/env python3
"""Writes the four speech model files where the program looks for them, as if they had been
downloaded: the tiny Whisper-shaped pair and its tokens (make_tiny_whisper.py), and a tiny
voice-activity model in the two-state Silero layout (inputs x, h, c; outputs prob, new_h,
new_c) whose speech probability is the window's mean loudness, scaled. Each file is padded to
the size the program expects of the real model, so its size check keeps it: ONNX files get
one unknown length-delimited field (parsers skip it) whose zero bytes are a hole in a sparse
file; the tokens file gets token lines that no model output refers to.

Usage: make_program_models.py SUPPORT_DIR VERSION ENCODER:BYTES DECODER:BYTES TOKENS:BYTES VAD:BYTES
  e.g. make_program_models.py ~/.local/share/lumro v1-whisper-small \\
       small-encoder.int8.onnx:170000000 small-decoder.int8.onnx:450000000 \\
       small-tokens.txt:800000 silero_vad.onnx:600000
The Whisper files go to SUPPORT_DIR/sherpa_models/VERSION/, the VAD to
SUPPORT_DIR/sherpa_models/silero_vad/."""
import base64
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import make_tiny_whisper  # noqa: E402

LOUDNESS_GAIN = 100.0  # mean |sample| of 0.005 (about -46 dBFS) is probability 0.5


def loudness_vad():
    state = [2, 1, 64]
    nodes = [
        helper.make_node("Abs", ["x"], ["magnitude"]),
        helper.make_node("ReduceMean", ["magnitude"], ["mean"], axes=[1], keepdims=1),  # (1,1)
        helper.make_node("Mul", ["mean", "gain"], ["scaled"]),
        helper.make_node("Clip", ["scaled", "zero", "one"], ["prob"]),
        helper.make_node("Identity", ["h"], ["new_h"]),
        helper.make_node("Identity", ["c"], ["new_c"]),
    ]
    inits = [numpy_helper.from_array(np.array(LOUDNESS_GAIN, dtype=np.float32), "gain"),
             numpy_helper.from_array(np.array(0.0, dtype=np.float32), "zero"),
             numpy_helper.from_array(np.array(1.0, dtype=np.float32), "one")]
    graph = helper.make_graph(
        nodes, "vad",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, "N"]),
         helper.make_tensor_value_info("h", TensorProto.FLOAT, state),
         helper.make_tensor_value_info("c", TensorProto.FLOAT, state)],
        [helper.make_tensor_value_info("prob", TensorProto.FLOAT, [1, 1]),
         helper.make_tensor_value_info("new_h", TensorProto.FLOAT, state),
         helper.make_tensor_value_info("new_c", TensorProto.FLOAT, state)],
        inits)
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])


def varint(n):
    out = bytearray()
    while True:
        byte = n & 0x7F
        n >>= 7
        if n:
            out.append(byte | 0x80)
        else:
            out.append(byte)
            return bytes(out)


def write_padded_onnx(model, path, size):
    body = model.SerializeToString()
    tag = varint((1000 << 3) | 2)  # field 1000, length-delimited: unknown to ModelProto
    # body, tag, varint(length) and length zero bytes add up to size: try each varint width
    room = size - len(body) - len(tag)
    length = next(room - width for width in range(1, 11) if len(varint(room - width)) == width)
    assert length >= 0, f"{path}: {size} bytes is smaller than the model"
    with open(path, "wb") as f:
        f.write(body + tag + varint(length))
        f.truncate(size)  # the field's zero bytes, as a hole


def write_padded_tokens(path, size):
    lines = [f"{base64.b64encode(piece.encode()).decode()} {i}\n"
             for i, piece in enumerate(make_tiny_whisper.TEXT)]
    text = "".join(lines)
    extra = 1000
    while len(text) < size:
        text += f"{base64.b64encode(f'<unused {extra}>'.encode()).decode()} {extra}\n"
        extra += 1
    with open(path, "w") as f:
        f.write(text)


def main():
    support, version, *files = sys.argv[1:]
    (encoder, encoder_size), (decoder, decoder_size), (tokens, tokens_size), (vad, vad_size) = (
        (name, int(size)) for name, size in (f.rsplit(":", 1) for f in files))
    whisper = os.path.join(support, "sherpa_models", version)
    vad_dir = os.path.join(support, "sherpa_models", "silero_vad")
    os.makedirs(whisper, exist_ok=True)
    os.makedirs(vad_dir, exist_ok=True)
    write_padded_onnx(make_tiny_whisper.encoder(False), os.path.join(whisper, encoder), encoder_size)
    write_padded_onnx(make_tiny_whisper.decoder(False), os.path.join(whisper, decoder), decoder_size)
    write_padded_tokens(os.path.join(whisper, tokens), tokens_size)
    write_padded_onnx(loudness_vad(), os.path.join(vad_dir, vad), vad_size)


if __name__ == "__main__":
    main()
