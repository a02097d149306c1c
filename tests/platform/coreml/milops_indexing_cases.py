#!/usr/bin/env python3
"""Writes MilOpsIndexingCases.inc: the indexing operations' test cases with the outputs numpy
computes for them, each reference written from the operation's definition (tf/torch layouts
for the block rearrangements, Python slices for slice_update, sequential application for the
scatters).

    python3 tests/platform/coreml/milops_indexing_cases.py > tests/platform/coreml/MilOpsIndexingCases.inc

The generated file is committed; run this again after changing a case.
"""

import numpy as np

rng = np.random.default_rng(20261214)


def floats(*shape):
    # Small integers as float32, so that every value is exact in fp16 and fp32 alike.
    return rng.integers(-9, 10, size=shape).astype(np.float32)


def ints(*shape, low=0, high=5):
    return rng.integers(low, high, size=shape).astype(np.int32)


class Case:
    def __init__(self, family, name, op, inputs, args, outputs, opset="ios18", half=()):
        self.family, self.name, self.op, self.opset = family, name, op, opset
        self.inputs = inputs  # [(name, array)]; "values.0", "values.1" form a list argument
        self.args = args  # [(name, C++ Value expression)]
        self.outputs = outputs if isinstance(outputs, list) else [outputs]
        self.half = set(half)  # inputs given as fp16


cases = []


def case(*a, **k):
    cases.append(Case(*a, **k))


def i(v):
    return f"MilWriter::i({v})"


def b(v):
    return f"MilWriter::b({'true' if v else 'false'})"


def s(v):
    return f'MilWriter::s("{v}")'


def il(v):
    return "MilWriter::ints({" + ", ".join(str(int(x)) for x in v) + "})"


# ---- gathers ----------------------------------------------------------------------------


def gather_ref(x, idx, axis, batch_dims):
    if batch_dims == 0:
        return np.take(x, idx, axis=axis)
    bshape = x.shape[:batch_dims]
    xs = x.reshape((-1,) + x.shape[batch_dims:])
    js = idx.reshape((-1,) + idx.shape[batch_dims:])
    res = np.stack([np.take(p, q, axis=axis - batch_dims) for p, q in zip(xs, js)])
    return res.reshape(bshape + res.shape[1:])


def gather_cases():
    x = floats(3, 4)
    idx = np.array([2, 0, 2], np.int32)
    case("gather", "axis 0", "gather", [("x", x), ("indices", idx)], [("axis", i(0))],
         gather_ref(x, idx, 0, 0))
    idx = np.array([[3, -1], [0, -4]], np.int32)
    case("gather", "negative indices count from the end before ios17", "gather",
         [("x", x), ("indices", idx)], [("axis", i(-1))], gather_ref(x, idx, 1, 0),
         opset="ios16")
    x = floats(2, 3, 5)
    idx = ints(2, 4, high=3)
    case("gather", "batch_dims 1 along axis 1", "gather", [("x", x), ("indices", idx)],
         [("axis", i(1)), ("batch_dims", i(1))], gather_ref(x, idx, 1, 1), opset="ios17")
    x = floats(2, 3, 4, 2)
    idx = ints(2, 3, 2, high=4)
    case("gather", "batch_dims 2 along axis 2", "gather", [("x", x), ("indices", idx)],
         [("axis", i(2)), ("batch_dims", i(2))], gather_ref(x, idx, 2, 2))
    idx = ints(2, 5, high=4)
    case("gather", "batch_dims 1 along axis 2 keeps the axis between", "gather",
         [("x", x), ("indices", idx)], [("axis", i(2)), ("batch_dims", i(1))],
         gather_ref(x, idx, 2, 1), half=("x",))

    x = floats(3, 4)
    idx = ints(3, 2, high=4)
    case("gather", "along axis 1", "gather_along_axis", [("x", x), ("indices", idx)],
         [("axis", i(1))], np.take_along_axis(x, idx, axis=1))
    x = floats(4, 2, 3)
    idx = ints(6, 2, 3, high=4)
    case("gather", "along axis 0 picks more than the axis holds", "gather_along_axis",
         [("x", x), ("indices", idx)], [("axis", i(0))], np.take_along_axis(x, idx, axis=0))

    def gather_nd_ref(x, idx, batch_dims):
        if batch_dims:
            xs = x.reshape((-1,) + x.shape[batch_dims:])
            js = idx.reshape((-1,) + idx.shape[batch_dims:])
            res = np.stack([gather_nd_ref(p, q, 0) for p, q in zip(xs, js)])
            return res.reshape(idx.shape[:batch_dims] + res.shape[1:])
        out = [x[tuple(t)] for t in idx.reshape(-1, idx.shape[-1])]
        return np.array(out, np.float32).reshape(idx.shape[:-1] + x.shape[idx.shape[-1]:])

    x = floats(3, 4, 2)
    idx = np.stack([ints(5, high=3), ints(5, high=4)], axis=-1)
    case("gather", "nd pairs select rows", "gather_nd", [("x", x), ("indices", idx)], [],
         gather_nd_ref(x, idx, 0))
    idx = np.stack([ints(2, 2, high=3), ints(2, 2, high=4), ints(2, 2, high=2)], axis=-1)
    case("gather", "nd full-depth tuples select elements", "gather_nd",
         [("x", x), ("indices", idx)], [], gather_nd_ref(x, idx, 0))
    x = floats(2, 4, 3)
    idx = ints(2, 3, 1, high=4)
    case("gather", "nd with batch_dims 1", "gather_nd", [("x", x), ("indices", idx)],
         [("batch_dims", i(1))], gather_nd_ref(x, idx, 1))


# ---- scatters ---------------------------------------------------------------------------

MODES = {
    "update": lambda a, u: u,
    "add": lambda a, u: a + u,
    "sub": lambda a, u: a - u,
    "mul": lambda a, u: a * u,
    "div": lambda a, u: a / u,
    "max": np.maximum,
    "min": np.minimum,
}


def nonzero_floats(*shape):
    v = floats(*shape)
    v[v == 0] = 3
    return v


def scatter_cases():
    for mode, fn in MODES.items():
        # A repeated index shows that updates apply in order and combine.
        data = floats(3, 4)
        idx = np.array([2, 0, 2], np.int32)
        upd = nonzero_floats(3, 3)
        out = data.copy()
        for o in range(3):
            for j, v in enumerate(idx):
                out[o, v] = fn(out[o, v], upd[o, j])
        case("scatter", f"axis 1 mode {mode}", "scatter",
             [("data", data), ("indices", idx), ("updates", upd)],
             [("axis", i(1)), ("mode", s(mode))], out.astype(np.float32))

        data = floats(3, 4)
        idx = ints(2, 4, high=3)
        upd = nonzero_floats(2, 4)
        out = data.copy()
        for j in range(2):
            for c in range(4):
                out[idx[j, c], c] = fn(out[idx[j, c], c], upd[j, c])
        case("scatter", f"along axis 0 mode {mode}", "scatter_along_axis",
             [("data", data), ("indices", idx), ("updates", upd)],
             [("axis", i(0)), ("mode", s(mode))], out.astype(np.float32))

        data = floats(3, 4, 2)
        idx = np.array([[1, 2], [0, 3], [1, 2]], np.int32)
        upd = nonzero_floats(3, 2)
        out = data.copy()
        for j in range(3):
            out[tuple(idx[j])] = fn(out[tuple(idx[j])], upd[j])
        case("scatter", f"nd rows mode {mode}", "scatter_nd",
             [("data", data), ("indices", idx), ("updates", upd)], [("mode", s(mode))],
             out.astype(np.float32))

    data = floats(4, 2)
    idx = np.array([[-1, 0], [1, -4]], np.int32)
    upd = floats(2, 2, 2)
    out = data.copy()
    for j, v in enumerate(idx.reshape(-1)):
        out[v] = upd.reshape(4, 2)[j]
    case("scatter", "negative 2-d indices before ios17", "scatter",
         [("data", data), ("indices", idx), ("updates", upd)],
         [("axis", i(0)), ("mode", s("update"))], out, opset="ios15")


# ---- slices, masks, reversals -----------------------------------------------------------


def slice_update_cases():
    def add(name, x, begin, end, stride=None, begin_mask=None, end_mask=None, squeeze=None):
        r = x.ndim
        slices = []
        for k in range(r):
            bk = None if begin_mask and begin_mask[k] else begin[k]
            ek = None if end_mask and end_mask[k] else end[k]
            sk = stride[k] if stride else 1
            if squeeze and squeeze[k]:
                ek, sk = None, np.iinfo(np.int32).max
            slices.append(slice(bk, ek, sk))
        view = x[tuple(slices)]
        keep = [k for k in range(r) if not (squeeze and squeeze[k])]
        ushape = tuple(view.shape[k] for k in keep)
        upd = floats(*ushape) + 100
        out = x.copy()
        out[tuple(slices)] = upd.reshape(view.shape)
        args = [("begin", il(begin)), ("end", il(end))]
        if stride:
            args.append(("stride", il(stride)))
        for n, m in (("begin_mask", begin_mask), ("end_mask", end_mask), ("squeeze_mask", squeeze)):
            if m:
                args.append((n, "bools({" + ", ".join("true" if v else "false" for v in m) + "})"))
        case("slice", name, "slice_update", [("x", x), ("update", upd)], args, out)

    add("a block", floats(4, 5), [1, 2], [3, 5])
    add("negative bounds and strides", floats(5, 6), [-1, 0], [0, 6], stride=[-2, 3])
    add("masks", floats(3, 4, 2), [2, 1, 0], [0, 3, 1], begin_mask=[True, False, False],
        end_mask=[True, False, True])
    add("squeezed axis", floats(3, 4), [1, 0], [0, 4], squeeze=[True, False])


def band_part_cases():
    x = floats(2, 4, 5)
    for lower, upper in ((-1, 0), (0, -1), (0, 0), (1, 2), (-1, -1), (2, 0)):
        m, n = np.meshgrid(np.arange(4), np.arange(5), indexing="ij")
        band = ((lower < 0) | (m - n <= lower)) & ((upper < 0) | (n - m <= upper))
        case("mask", f"band_part lower {lower} upper {upper}", "band_part", [("x", x)],
             [("lower", i(lower)), ("upper", i(upper))], (x * band).astype(np.float32))


def reverse_cases():
    x = floats(2, 3, 4)
    case("reverse", "all axes by default", "reverse", [("x", x)], [], np.flip(x))
    case("reverse", "two axes", "reverse", [("x", x)], [("axes", il([0, -1]))],
         np.flip(np.flip(x, 0), 2))
    case("reverse", "an axis listed twice flips back", "reverse", [("x", x)],
         [("axes", il([1, 1, 2]))], np.flip(x, 2))

    def rev_seq(x, lengths, seq, batch):
        out = x.copy()
        for bi, n in enumerate(lengths):
            src = np.take(x, bi, axis=batch)
            dst = np.take(out, bi, axis=batch).copy()
            s = seq if seq < batch else seq - 1
            idx = [slice(None)] * src.ndim
            idx[s] = slice(0, n)
            dst[tuple(idx)] = np.flip(src[tuple(idx)], axis=s)
            sel = [slice(None)] * out.ndim
            sel[batch] = bi
            out[tuple(sel)] = dst
        return out

    x = floats(3, 5, 2)
    lengths = np.array([5, 0, 3], np.int32)
    case("reverse", "sequence batch 0 seq 1", "reverse_sequence",
         [("x", x), ("lengths", lengths)], [("seq_axis", i(1)), ("batch_axis", i(0))],
         rev_seq(x, lengths, 1, 0))
    x = floats(4, 2, 3)
    lengths = np.array([1, 4], np.int32)
    case("reverse", "sequence batch 1 seq 0", "reverse_sequence",
         [("x", x), ("lengths", lengths)], [("seq_axis", i(0)), ("batch_axis", i(1))],
         rev_seq(x, lengths, 0, 1))


def window_cases():
    def windows(x, axis, size, stride):
        n = (x.shape[axis] - size) // stride + 1
        parts = [np.take(x, range(w * stride, w * stride + size), axis=axis) for w in range(n)]
        return np.stack(parts, axis=axis)

    x = floats(2, 7)
    case("window", "axis 1 size 3 stride 2", "sliding_windows", [("x", x)],
         [("axis", i(1)), ("size", i(3)), ("stride", i(2))], windows(x, 1, 3, 2))
    x = floats(6, 2)
    case("window", "axis 0 size 4 default stride", "sliding_windows", [("x", x)],
         [("axis", i(0)), ("size", i(4))], windows(x, 0, 4, 1))
    x = floats(1, 9, 2)
    case("window", "negative axis size 2 stride 3", "sliding_windows", [("x", x)],
         [("axis", i(-2)), ("size", i(2)), ("stride", i(3))], windows(x, 1, 2, 3))


# ---- block rearrangements ---------------------------------------------------------------


def nhwc(x):
    return x.transpose(0, 2, 3, 1)


def nchw(x):
    return x.transpose(0, 3, 1, 2)


def block_cases():
    x = floats(2, 3, 4, 6)
    bs = 2
    n, h, w, c = nhwc(x).shape
    y = nhwc(x).reshape(n, h // bs, bs, w // bs, bs, c).transpose(0, 1, 3, 2, 4, 5)
    y = nchw(y.reshape(n, h // bs, w // bs, bs * bs * c))
    case("block", "space_to_depth 2", "space_to_depth", [("x", x)], [("block_size", i(bs))], y)

    x = floats(1, 18, 2, 3)
    bs = 3
    n, h, w, c = nhwc(x).shape
    y = nhwc(x).reshape(n, h, w, bs, bs, c // (bs * bs)).transpose(0, 1, 3, 2, 4, 5)
    y = nchw(y.reshape(n, h * bs, w * bs, c // (bs * bs)))
    case("block", "depth_to_space 3", "depth_to_space", [("x", x)], [("block_size", i(bs))], y,
         half=("x",))

    x = floats(2, 8, 2, 3)
    f = 2
    n, c, h, w = x.shape
    y = x.reshape(n, c // (f * f), f, f, h, w).transpose(0, 1, 4, 2, 5, 3)
    case("block", "pixel_shuffle 2", "pixel_shuffle", [("x", x)], [("upscale_factor", i(f))],
         y.reshape(n, c // (f * f), h * f, w * f))
    x = floats(1, 2, 6, 4)
    n, c, h, w = x.shape
    y = x.reshape(n, c, h // f, f, w // f, f).transpose(0, 1, 3, 5, 2, 4)
    case("block", "pixel_unshuffle 2", "pixel_unshuffle", [("x", x)],
         [("downscale_factor", i(f))], y.reshape(n, c * f * f, h // f, w // f))

    x = floats(2, 3, 3, 4)
    block, pads = [2, 3], [[1, 0], [0, 2]]
    p = np.pad(nhwc(x), [(0, 0), tuple(pads[0]), tuple(pads[1]), (0, 0)])
    n, h, w, c = p.shape
    y = p.reshape(n, h // 2, 2, w // 3, 3, c).transpose(2, 4, 0, 1, 3, 5)
    y = nchw(y.reshape(6 * n, h // 2, w // 3, c))
    case("block", "space_to_batch with padding", "space_to_batch", [("x", x)],
         [("block_shape", il(block)), ("paddings", "ints2d({{1, 0}, {0, 2}})")], y)

    x = floats(6, 2, 2, 3)
    crops = [[1, 0], [2, 1]]
    n, h, w, c = nhwc(x).shape
    y = nhwc(x).reshape(2, 3, n // 6, h, w, c).transpose(2, 3, 0, 4, 1, 5)
    y = y.reshape(n // 6, h * 2, w * 3, c)[:, 1 : 2 * h - 0, 2 : 3 * w - 1, :]
    case("block", "batch_to_space with crops", "batch_to_space", [("x", x)],
         [("block_shape", il([2, 3])), ("crops", "ints2d({{1, 0}, {2, 1}})")],
         nchw(y))

    x = floats(2, 5, 6)
    case("block", "crop", "crop", [("x", x)],
         [("crop_height", il([1, 2])), ("crop_width", il([0, 3]))], x[:, 1:3, 0:3])


# ---- values made from indices, concat, shapes -------------------------------------------


def misc_cases():
    idx = np.array([[0, 3], [2, 1], [3, 3]], np.int32)
    for axis in (-1, 0, 1):
        oh = np.eye(4, dtype=np.float32)[idx]  # depth last
        oh = np.moveaxis(oh, -1, axis if axis >= 0 else idx.ndim + 1 + axis)
        case("made", f"one_hot axis {axis}", "one_hot", [("indices", idx)],
             [("one_hot_vector_size", i(4)), ("axis", i(axis)), ("on_value", "MilWriter::f(2.5)"),
              ("off_value", "MilWriter::f(-1)")], oh * 3.5 - 1)

    x = floats(3, 4)
    x[x > 3] = 0
    case("made", "non_zero", "non_zero", [("x", x)], [],
         np.transpose(np.nonzero(x)).astype(np.int32))

    a, c = floats(2, 3), floats(2, 3)
    for axis in (0, 1, -1):
        ax = axis % 2
        y = np.stack([a, c], axis=ax + 1).reshape(
            [2 * 2, 3] if ax == 0 else [2, 6])
        case("made", f"concat interleave axis {axis}", "concat",
             [("values.0", a), ("values.1", c)], [("axis", i(axis)), ("interleave", b(True))], y)
    t = floats(1, 2, 2)
    case("made", "concat interleave three values", "concat",
         [("values.0", t), ("values.1", t + 10), ("values.2", t + 20)],
         [("axis", i(2)), ("interleave", b(True))],
         np.stack([t, t + 10, t + 20], axis=3).reshape(1, 2, 6))

    x = floats(2, 3, 4)
    for axis in (0, 2, -1, 3):
        ax = axis if axis >= 0 else axis + 3
        case("made", f"flatten2d axis {axis}", "flatten2d", [("x", x)], [("axis", i(axis))],
             x.reshape(int(np.prod(x.shape[:ax])), -1))
    case("made", "reshape_like", "reshape_like",
         [("x", x), ("ref_tensors.0", floats(4, 3, 7)), ("ref_tensors.1", floats(5, 2))],
         [("begins", il([0, 1])), ("ends", il([2, 0])), ("end_masks", "bools({false, true})")],
         x.reshape(4, 3, 2))
    case("made", "fill_like", "fill_like", [("ref_tensor", floats(2, 3))],
         [("value", "MilWriter::f(1.5)")], np.full((2, 3), 1.5, np.float32))


def shape_cases():
    def reshape_ref(shape_in, shape, opset):
        shape = list(shape)
        if 0 in shape:
            if opset >= 17:  # zeros copy the input's dimensions counted from the right
                rin, rout = shape_in[::-1], shape[::-1]
                rout = [(rin[k] if k < len(rin) else 1) if d == 0 else d for k, d in enumerate(rout)]
                shape = rout[::-1]
            else:
                shape = [shape_in[k] if d == 0 else d for k, d in enumerate(shape)]
        return shape

    x = floats(2, 5)
    for opset, shape in ((17, [1, 0, -1, 0]), (18, [0, 0, 2, -1]), (16, [0, -1, 1]), (15, [0, 5, -1])):
        out = x.reshape(reshape_ref(list(x.shape), shape, opset))
        case("shape", f"reshape zeros {shape}", "reshape", [("x", x)], [("shape", il(shape))], out,
             opset=f"ios{opset}")
    x = floats(3, 5)
    order = np.argsort(-x, axis=1, kind="stable")
    case("shape", "topk k -1 sorts the whole axis", "topk", [("x", x)],
         [("k", i(-1)), ("axis", i(1)), ("output_indices_dtype", s("int32"))],
         [np.take_along_axis(x, order, axis=1), order.astype(np.int32)], opset="ios17")
    x = floats(1, 3, 1, 2)
    case("shape", "squeeze leaves an axis longer than one", "squeeze", [("x", x)],
         [("axes", il([0, 1, -2]))], x.reshape(3, 2))


shape_cases()
gather_cases()
scatter_cases()
slice_update_cases()
band_part_cases()
reverse_cases()
window_cases()
block_cases()
misc_cases()


def num(v):
    return str(int(v)) if float(v).is_integer() else repr(float(np.float32(v)))


def tensor(a, is_int=None, half=False):
    a = np.asarray(a)
    if is_int is None:
        is_int = a.dtype.kind in "iu"
    shape = ", ".join(str(d) for d in a.shape)
    vals = ", ".join(num(v) for v in a.reshape(-1))
    kind = "Kind::int32" if is_int else ("Kind::float16" if half else "Kind::float32")
    return f"{{{{{shape}}}, {{{vals}}}, {kind}}}"


print("// Generated by milops_indexing_cases.py; do not edit.")
for family in dict.fromkeys(c.family for c in cases):
    print(f"const std::vector<OpCase> k{family.capitalize()}Cases = {{")
    for c in (c for c in cases if c.family == family):
        ins = ", ".join(f'{{"{n}", {tensor(a, half=n in c.half)}}}' for n, a in c.inputs)
        args = ", ".join(f'{{"{n}", {v}}}' for n, v in c.args)
        outs = ", ".join(tensor(o) for o in c.outputs)
        label = c.name if c.name.startswith(c.op) else f"{c.op} {c.name}"
        print(f'    {{"{label}", "{c.op}", "{c.opset}",\n     {{{ins}}},\n'
              f"     {{{args}}},\n     {{{outs}}}}},")
    print("};")
