#!/usr/bin/python3
"""Writes the speech encoder of EncoderModel.h as an ONNX file with the same values.

Every parameter is drawn from seeded_values with the seeds EncoderModel.cpp uses, in the
same order, so that both runtimes compute the same function of the same input.

usage: make_encoder_onnx.py OUT.onnx [LAYERS]
Models past protobuf's 2 GB limit keep their values in OUT.onnx.data beside the file.
"""
import math
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

FRAMES, MELS, SUB_CHANNELS = 1000, 128, 256
WIDTH, HEADS, FEED_FORWARD, CONV_KERNEL, LAYERS = 1024, 8, 4096, 9, 4


def seeded_values(seed, n, scale, offset=0.0):
    """offset + scale * u, u uniform in [-1, 1) from a counter hash (matches the C++)."""
    with np.errstate(over="ignore"):
        i = np.arange(n, dtype=np.uint32)
        h = i * np.uint32(0x9E3779B1) + np.uint32((seed * 0x85EBCA77) & 0xFFFFFFFF)
        h ^= h >> np.uint32(15)
        h *= np.uint32(0x2C1B3C6D)
        h ^= h >> np.uint32(12)
        h *= np.uint32(0x297A2D39)
        h ^= h >> np.uint32(15)
    u = (h >> np.uint32(8)).astype(np.float32) * np.float32(2.0**-23) - np.float32(1.0)
    return u * np.float32(scale) + np.float32(offset)


class Graph:
    def __init__(self):
        self.nodes, self.inits, self.seed, self.count = [], [], 100, 0

    def name(self, prefix):
        self.count += 1
        return f"{prefix}_{self.count}"

    def const(self, array, prefix="c"):
        n = self.name(prefix)
        self.inits.append(numpy_helper.from_array(np.ascontiguousarray(array), n))
        return n

    def param(self, dims, scale, offset=0.0):
        v = seeded_values(self.seed, int(np.prod(dims)), scale, offset).reshape(dims)
        self.seed += 1
        return v

    def op(self, kind, inputs, outputs=1, **attrs):
        outs = [self.name(kind.lower()) for _ in range(outputs)]
        self.nodes.append(helper.make_node(kind, inputs, outs, **attrs))
        return outs[0] if outputs == 1 else outs

    def linear(self, x, n_in, n_out):
        w = self.param([n_out, n_in], 1.0 / math.sqrt(n_in))
        b = self.param([n_out], 0.02)
        y = self.op("MatMul", [x, self.const(w.T.copy(), "w")])
        return self.op("Add", [y, self.const(b, "b")])

    def layer_norm(self, x, width):
        gamma = self.param([width], 0.1, 1.0)
        beta = self.param([width], 0.05)
        return self.op("LayerNormalization", [x, self.const(gamma), self.const(beta)],
                       axis=-1, epsilon=1e-5)

    def conv(self, x, n_in, n_out, kernel, groups, strides, pads):
        fan_in = n_in // groups * int(np.prod(kernel))
        w = self.param([n_out, n_in // groups] + kernel, 1.0 / math.sqrt(fan_in))
        b = self.param([n_out], 0.02)
        # MIL pads are (begin, end) per axis; ONNX lists all begins, then all ends.
        onnx_pads = pads[0::2] + pads[1::2]
        return self.op("Conv", [x, self.const(w, "w"), self.const(b, "b")], kernel_shape=kernel,
                       strides=strides, pads=onnx_pads, group=groups)

    def silu(self, x):
        return self.op("Mul", [x, self.op("Sigmoid", [x])])


def feed_forward(g, x):
    h = g.layer_norm(x, WIDTH)
    h = g.silu(g.linear(h, WIDTH, FEED_FORWARD))
    h = g.linear(h, FEED_FORWARD, WIDTH)
    h = g.op("Mul", [h, g.const(np.array(0.5, np.float32))])
    return g.op("Add", [x, h])


def self_attention(g, x, t):
    dh = WIDTH // HEADS
    h = g.layer_norm(x, WIDTH)

    def heads(v):
        r = g.op("Reshape", [v, g.const(np.array([1, t, HEADS, dh], np.int64))])
        return g.op("Transpose", [r], perm=[0, 2, 1, 3])

    q = heads(g.linear(h, WIDTH, WIDTH))
    k = heads(g.linear(h, WIDTH, WIDTH))
    v = heads(g.linear(h, WIDTH, WIDTH))
    mask = g.param([1, 1, t, t], 0.5)
    kt = g.op("Transpose", [k], perm=[0, 1, 3, 2])
    s = g.op("MatMul", [q, kt])
    s = g.op("Mul", [s, g.const(np.array(1.0 / math.sqrt(dh), np.float32))])
    s = g.op("Add", [s, g.const(mask)])
    p = g.op("Softmax", [s], axis=-1)
    c = g.op("MatMul", [p, v])
    c = g.op("Transpose", [c], perm=[0, 2, 1, 3])
    c = g.op("Reshape", [c, g.const(np.array([1, t, WIDTH], np.int64))])
    return g.op("Add", [x, g.linear(c, WIDTH, WIDTH)])


def conv_module(g, x):
    c = WIDTH
    h = g.layer_norm(x, WIDTH)
    h = g.op("Transpose", [h], perm=[0, 2, 1])
    h = g.conv(h, c, 2 * c, [1], 1, [1], [0, 0])
    a, b = g.op("Split", [h, g.const(np.array([c, c], np.int64))], outputs=2, axis=1)
    h = g.op("Mul", [a, g.op("Sigmoid", [b])])
    pad = (CONV_KERNEL - 1) // 2
    h = g.conv(h, c, c, [CONV_KERNEL], c, [1], [pad, pad])
    mean, var = g.param([c], 0.1), g.param([c], 0.5, 1.0)
    gamma, beta = g.param([c], 0.1, 1.0), g.param([c], 0.05)
    h = g.op("BatchNormalization",
             [h, g.const(gamma), g.const(beta), g.const(mean), g.const(var)], epsilon=1e-5)
    h = g.silu(h)
    h = g.conv(h, c, c, [1], 1, [1], [0, 0])
    h = g.op("Transpose", [h], perm=[0, 2, 1])
    return g.op("Add", [x, h])


def build(layers=LAYERS):
    g = Graph()
    ch = SUB_CHANNELS
    t8, f8 = FRAMES // 8, MELS // 8
    h = g.op("Unsqueeze", ["mel", g.const(np.array([1], np.int64))])
    h = g.op("Relu", [g.conv(h, 1, ch, [3, 3], 1, [2, 2], [1, 1, 1, 1])])
    h = g.conv(h, ch, ch, [3, 3], ch, [2, 2], [1, 1, 1, 1])
    h = g.op("Relu", [g.conv(h, ch, ch, [1, 1], 1, [1, 1], [0, 0, 0, 0])])
    h = g.conv(h, ch, ch, [3, 3], ch, [2, 2], [1, 1, 1, 1])
    h = g.op("Relu", [g.conv(h, ch, ch, [1, 1], 1, [1, 1], [0, 0, 0, 0])])
    h = g.op("Transpose", [h], perm=[0, 2, 1, 3])
    h = g.op("Reshape", [h, g.const(np.array([1, t8, ch * f8], np.int64))])
    h = g.linear(h, ch * f8, WIDTH)
    for _ in range(layers):
        h = feed_forward(g, h)
        h = self_attention(g, h, t8)
        h = conv_module(g, h)
        h = feed_forward(g, h)
        h = g.layer_norm(h, WIDTH)
    g.nodes.append(helper.make_node("Identity", [h], ["encoded"]))
    graph = helper.make_graph(
        g.nodes, "encoder",
        [helper.make_tensor_value_info("mel", TensorProto.FLOAT, [1, FRAMES, MELS])],
        [helper.make_tensor_value_info("encoded", TensorProto.FLOAT, [1, t8, WIDTH])],
        g.inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
    model.ir_version = 8
    return model


def main():
    if len(sys.argv) not in (2, 3):
        sys.exit(__doc__.strip().splitlines()[-2])
    layers = int(sys.argv[2]) if len(sys.argv) == 3 else LAYERS
    model = build(layers)
    if layers <= LAYERS:
        onnx.checker.check_model(model)
        onnx.save(model, sys.argv[1])
        return
    location = os.path.basename(sys.argv[1]) + ".data"
    onnx.save(model, sys.argv[1], save_as_external_data=True, all_tensors_to_one_file=True,
              location=location, size_threshold=1024)
    onnx.checker.check_model(sys.argv[1])


if __name__ == "__main__":
    main()
