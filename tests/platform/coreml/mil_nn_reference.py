#!/usr/bin/env python3
"""numpy references for the neural-network operations of the Core ML runtime tests.

Usage: mil_nn_reference.py cases.json results.json

Each case names a reference ("ref"), its tensors ("inputs": name, shape, kind, data) and its
parameters ("params"); the result is one list of output arrays ({"shape", "data"}) per case.
The formulas follow the operations' published definitions, written out plainly in float64.
"""
import itertools
import json
import math
import sys

import numpy as np


def sigmoid(v):
    return 1.0 / (1.0 + np.exp(-v))


# ---- activations -----------------------------------------------------------------------


def channel_view(a, rank):
    """A per-channel vector shaped to broadcast over dimension 1 of a tensor of `rank`."""
    shape = [1] * rank
    shape[1] = -1
    return np.reshape(a, shape)


def activation(i, p):
    x = i["x"]
    name = p["fn"]
    alpha, beta = p.get("alpha"), p.get("beta")
    if name == "clamped_relu":
        return np.minimum(np.where(x >= 0, x, alpha * x), beta)
    if name == "linear_activation":
        return alpha * x + beta
    if name == "scaled_tanh":
        return alpha * np.tanh(beta * x)
    if name == "prelu":
        return np.where(x > 0, x, channel_view(i["alpha"], x.ndim) * x)
    if name == "softplus_parametric":
        a, b = channel_view(i["alpha"], x.ndim), channel_view(i["beta"], x.ndim)
        return a * np.log1p(np.exp(b * x))
    if name == "elu":
        return np.where(x > 0, x, alpha * (np.exp(x) - 1))
    if name == "leaky_relu":
        return np.where(x >= 0, x, alpha * x)
    if name == "thresholded_relu":
        return np.where(x >= alpha, x, 0.0)
    if name == "sigmoid_hard":
        return np.minimum(np.maximum(alpha * x + beta, 0), 1)
    if name == "atanh":
        return np.arctanh(x)
    if name == "softsign":
        return x / (1 + np.abs(x))
    if name == "softplus":
        return np.log1p(np.exp(x))
    if name == "silu":
        return x * sigmoid(x)
    if name == "gelu":
        mode = p.get("mode", "EXACT")
        if mode == "TANH_APPROXIMATION":
            return 0.5 * x * (1 + np.tanh(math.sqrt(2 / math.pi) * (x + 0.044715 * x**3)))
        if mode == "SIGMOID_APPROXIMATION":
            return x * sigmoid(1.702 * x)
        return np.vectorize(lambda v: 0.5 * v * (1 + math.erf(v / math.sqrt(2))))(x)
    raise ValueError(name)


def softmax(i, p):
    x, axis = i["x"], p.get("axis", -1)
    e = np.exp(x - np.max(x, axis=axis, keepdims=True))
    return e / np.sum(e, axis=axis, keepdims=True)


# ---- normalizations and reductions -------------------------------------------------------


def l2_norm(i, p):
    x = i["x"]
    eps = p.get("epsilon", 1e-6)
    flat = np.reshape(x, (-1, int(np.prod(x.shape[-3:]))))
    out = flat / np.sqrt(np.sum(flat * flat, axis=1, keepdims=True) + eps)
    return np.reshape(out, x.shape)


def local_response_norm(i, p):
    x = i["x"]
    size = p["size"]
    alpha, beta, k = p.get("alpha", 1e-4), p.get("beta", 0.75), p.get("k", 1.0)
    out = np.empty_like(x)
    channels = x.shape[1]
    for c in range(channels):
        lo = max(0, c - (size - 1) // 2)
        hi = min(channels - 1, c + size // 2)
        s = np.sum(x[:, lo:hi + 1] ** 2, axis=1)
        out[:, c] = x[:, c] / (k + alpha / size * s) ** beta
    return out


def layer_norm(i, p):
    x = i["x"]
    axes = tuple(a % x.ndim for a in p.get("axes", range(x.ndim)))
    kept = [x.shape[d] if d in axes else 1 for d in range(x.ndim)]
    mean = np.mean(x, axis=axes, keepdims=True)
    var = np.mean((x - mean) ** 2, axis=axes, keepdims=True)
    out = (x - mean) / np.sqrt(var + p.get("epsilon", 1e-5))
    if "gamma" in i:
        out = out * np.reshape(i["gamma"], kept)
    if "beta" in i:
        out = out + np.reshape(i["beta"], kept)
    return out


def batch_norm(i, p):
    x = i["x"]
    v = lambda n, d: channel_view(i[n], x.ndim) if n in i else d
    return (x - v("mean", 0)) / np.sqrt(v("variance", 1) + p.get("epsilon", 1e-5)) * v(
        "gamma", 1) + v("beta", 0)


def instance_norm(i, p):
    x = i["x"]
    axes = tuple(range(2, x.ndim))
    mean = np.mean(x, axis=axes, keepdims=True)
    var = np.mean((x - mean) ** 2, axis=axes, keepdims=True)
    out = (x - mean) / np.sqrt(var + p.get("epsilon", 1e-5))
    return out * channel_view(i["gamma"], x.ndim) + channel_view(i["beta"], x.ndim)


def reduce(i, p):
    x = i["x"]
    axes = tuple(p["axes"]) if "axes" in p else None
    keep = p.get("keep_dims", False)
    fn = {
        "reduce_sum": lambda a, **k: np.sum(a, **k),
        "reduce_mean": lambda a, **k: np.mean(a, **k),
        "reduce_max": lambda a, **k: np.max(a, **k),
        "reduce_min": lambda a, **k: np.min(a, **k),
        "reduce_prod": lambda a, **k: np.prod(a, **k),
        "reduce_l1_norm": lambda a, **k: np.sum(np.abs(a), **k),
        "reduce_l2_norm": lambda a, **k: np.sqrt(np.sum(a * a, **k)),
        "reduce_sum_square": lambda a, **k: np.sum(a * a, **k),
        "reduce_log_sum": lambda a, **k: np.log(np.sum(a, **k)),
        "reduce_log_sum_exp": lambda a, **k: np.log(np.sum(np.exp(a), **k)),
    }[p["fn"]]
    return fn(x, axis=axes, keepdims=keep)


def reduce_arg(i, p):
    x, axis = i["x"], p.get("axis", -1)
    out = np.argmax(x, axis=axis) if p["fn"] == "reduce_argmax" else np.argmin(x, axis=axis)
    return np.expand_dims(out, axis) if p.get("keep_dims", False) else out


# ---- attention and einsum -----------------------------------------------------------------


def attention(i, p):
    q, k, v = i["query"], i["key"], i["value"]
    scores = np.matmul(q, np.swapaxes(k, -1, -2)) / np.sqrt(q.shape[-1])
    if "attn_mask" in i:
        m = i["attn_mask"]
        scores = scores + (np.where(m, 0.0, -np.inf) if m.dtype == bool else m)
    e = np.exp(scores - np.max(scores, axis=-1, keepdims=True))
    return np.matmul(e / np.sum(e, axis=-1, keepdims=True), v)


def einsum(i, p):
    operands = [i[n] for n in sorted(i)]
    eq = p["equation"]
    # Size-1 dimensions broadcast against the other operand's size of the same label.
    lhs = eq.split("->")[0].split(",")
    if len(operands) == 2 and "..." not in eq:
        sizes = {}
        for labels, a in zip(lhs, operands):
            for c, d in zip(labels, a.shape):
                sizes[c] = max(sizes.get(c, 1), d)
        operands = [np.broadcast_to(a, [sizes[c] for c in labels]) for labels, a in zip(lhs, operands)]
    return np.einsum(eq, *operands)


# ---- pools ------------------------------------------------------------------------------


def window(p, in_shape, kernel, transposed=False):
    """Padding before/after and output size per spatial dimension."""
    n = len(kernel)
    strides = p.get("strides", [1] * n)
    dil = p.get("dilations", [1] * n)
    pad_type = p.get("pad_type", "valid")
    before, after, out = [0] * n, [0] * n, [0] * n
    for d in range(n):
        span = (kernel[d] - 1) * dil[d] + 1
        if pad_type == "custom":
            before[d], after[d] = p["pad"][2 * d], p["pad"][2 * d + 1]
        elif pad_type in ("same", "same_lower"):
            if transposed:
                total = max((in_shape[d] - 1) * strides[d] + span - in_shape[d] * strides[d], 0)
            else:
                total = max(strides[d] * math.ceil(in_shape[d] / strides[d]) - in_shape[d] + span - strides[d], 0)
            before[d] = (total + 1) // 2 if pad_type == "same_lower" else total // 2
            after[d] = total - before[d]
        total = before[d] + after[d]
        if transposed:
            out[d] = (in_shape[d] - 1) * strides[d] + span - total
        elif p.get("ceil_mode", False):
            out[d] = math.floor((in_shape[d] + total - span + strides[d] - 1) / strides[d] + 1)
            if (out[d] - 1) * strides[d] >= in_shape[d] + total / 2 and total > 0:
                out[d] -= 1
        else:
            out[d] = math.floor((in_shape[d] + total - span) / strides[d] + 1)
    return before, after, out, strides, dil


def pool(i, p):
    x = i["x"]
    kernel = p["kernel_sizes"]
    spatial = x.shape[2:]
    before, after, out, strides, _ = window(p, spatial, kernel)
    res = np.zeros(x.shape[:2] + tuple(out))
    kind = p["fn"]
    for o in itertools.product(*[range(n) for n in out]):
        start = [o[d] * strides[d] - before[d] for d in range(len(o))]
        lo = [max(s, 0) for s in start]
        hi = [min(s + k, n) for s, k, n in zip(start, kernel, spatial)]
        region = x[(slice(None), slice(None)) + tuple(slice(a, b) for a, b in zip(lo, hi))]
        region = region.reshape(x.shape[:2] + (-1,))
        if kind == "max_pool":
            v = np.max(region, axis=-1)
        elif kind == "l2_pool":
            v = np.sqrt(np.sum(region**2, axis=-1))
        else:
            if p.get("exclude_padding_from_average", False):
                count = region.shape[-1]
            else:
                count = np.prod([min(s + k, n + a) - s for s, k, n, a in zip(start, kernel, spatial, after)])
            v = np.sum(region, axis=-1) / count
        res[(slice(None), slice(None)) + tuple(o)] = v
    return res


# ---- resizing ---------------------------------------------------------------------------


def grid(mode, n_in, n_out):
    i = np.arange(n_out, dtype=np.float64)
    if mode in ("STRICT_ALIGN_CORNERS", "ALIGN_CORNERS"):
        if n_out == 1:
            g = np.array([(n_in - 1) / 2 if mode == "ALIGN_CORNERS" else 0.0])
        else:
            g = i * (n_in - 1) / (n_out - 1)
    elif mode == "DEFAULT":
        g = i * (n_in - n_in / n_out) / (n_out - 1) if n_out > 1 else np.zeros(1)
    elif mode == "OFFSET_CORNERS":
        delta = max(1, n_in - 1) / n_out
        g = 0.5 * delta + i * delta
    else:  # UNALIGN_CORNERS
        s = n_in / n_out
        g = i * s + 0.5 * s - 0.5
    return np.clip(g, 0, n_in - 1)


def linear_along(x, axis, g):
    lo = np.floor(g).astype(int)
    hi = np.minimum(lo + 1, x.shape[axis] - 1)
    w = g - lo
    shape = [1] * x.ndim
    shape[axis] = -1
    return np.take(x, lo, axis) * (1 - w.reshape(shape)) + np.take(x, hi, axis) * w.reshape(shape)


def resize(i, p):
    x = i["x"]
    fn = p["fn"]
    h, w = x.shape[-2:]
    if fn == "upsample_nearest_neighbor":
        sh, sw = p.get("scale_factor_height", 1), p.get("scale_factor_width", 1)
        oh, ow = int(math.floor(h * sh)), int(math.floor(w * sw))
        rows = np.minimum(np.floor(np.arange(oh) / sh).astype(int), h - 1)
        cols = np.minimum(np.floor(np.arange(ow) / sw).astype(int), w - 1)
        return x[..., rows, :][..., cols]
    if fn == "resize_nearest_neighbor":
        oh, ow = p["target_size_height"], p["target_size_width"]
        rows = np.minimum(np.floor(np.arange(oh) * h / oh).astype(int), h - 1)
        cols = np.minimum(np.floor(np.arange(ow) * w / ow).astype(int), w - 1)
        return x[..., rows, :][..., cols]
    if fn == "upsample_bilinear":
        oh = int(math.floor(h * p.get("scale_factor_height", 1)))
        ow = int(math.floor(w * p.get("scale_factor_width", 1)))
        align = p.get("align_corners", True)
        half = p.get("half_pixel_centers", not align)
        mode = "STRICT_ALIGN_CORNERS" if align else ("UNALIGN_CORNERS" if half else "DEFAULT")
        return linear_along(linear_along(x, -2, grid(mode, h, oh)), -1, grid(mode, w, ow))
    if fn == "resize_bilinear":
        mode = p.get("sampling_mode", "DEFAULT")
        oh, ow = p.get("target_size_height", 1), p.get("target_size_width", 1)
        return linear_along(linear_along(x, -2, grid(mode, h, oh)), -1, grid(mode, w, ow))
    if fn == "resize":
        shape = list(i["shape"].astype(int))
        dims = p["resized_dims"]
        mode = p.get("sampling_mode", "DEFAULT")
        nearest = p.get("interpolation_mode", "LINEAR") == "NEAREST_NEIGHBOR"
        for k in range(dims):
            axis = x.ndim - dims + k
            n_out = shape[len(shape) - dims + k] or x.shape[axis]
            g = grid(mode, x.shape[axis], n_out)
            if nearest:
                idx = np.floor(g if mode == "DEFAULT" else g + 0.5).astype(int)
                x = np.take(x, np.minimum(idx, x.shape[axis] - 1), axis)
            else:
                x = linear_along(x, axis, g)
        return x
    raise ValueError(fn)


# ---- recurrent layers -------------------------------------------------------------------

ACTIVATIONS = {
    "sigmoid": sigmoid,
    "tanh": np.tanh,
    "relu": lambda v: np.maximum(v, 0),
    "linear": lambda v: v,
    "sigmoid_hard": lambda v: np.minimum(np.maximum(0.2 * v + 0.5, 0), 1),
    "scaled_tanh": np.tanh,
}


def steps(x, p):
    order = range(x.shape[0])
    return reversed(order) if p.get("direction", "forward") == "reverse" else order


def finish(seq, h, p):
    return [seq if p.get("output_sequence", False) else h[None], h]


def gru(i, p):
    x, h = i["x"], i["initial_h"]
    wih, whh = i["weight_ih"], i["weight_hh"]
    H = whh.shape[1]
    b = i.get("bias", np.zeros(3 * H))
    bi = i.get("input_bias", np.zeros(3 * H))
    rec = ACTIVATIONS[p.get("recurrent_activation", "sigmoid")]
    act = ACTIVATIONS[p.get("activation", "tanh")]
    W = lambda w, g: w[g * H:(g + 1) * H]  # gates: reset, output, update
    seq = np.zeros((x.shape[0],) + h.shape)
    for t in steps(x, p):
        xt = x[t]
        r = rec(xt @ W(wih, 0).T + W(bi, 0) + h @ W(whh, 0).T + W(b, 0))
        z = rec(xt @ W(wih, 2).T + W(bi, 2) + h @ W(whh, 2).T + W(b, 2))
        if p.get("reset_after", False):
            hidden = r * (h @ W(whh, 1).T + W(b, 1))
        else:
            hidden = r * (h @ W(whh, 1).T) + W(b, 1)
        o = act(xt @ W(wih, 1).T + W(bi, 1) + hidden)
        h = (1 - z) * o + z * h
        seq[t] = h
    return finish(seq, h, p)


def rnn(i, p):
    x, h = i["x"], i["initial_h"]
    wih, whh = i["weight_ih"], i["weight_hh"]
    b = i.get("bias", np.zeros(whh.shape[0]))
    act = ACTIVATIONS[p.get("activation", "tanh")]
    seq = np.zeros((x.shape[0],) + h.shape)
    for t in steps(x, p):
        h = act(x[t] @ wih.T + h @ whh.T + b)
        seq[t] = h
    return finish(seq, h, p)


# ---- volumetric convolution ---------------------------------------------------------------


def conv(i, p):
    x, w = i["x"], i["weight"]
    groups = p.get("groups", 1)
    kernel = list(w.shape[2:])
    before, after, out, strides, dil = window(p, x.shape[2:], kernel)
    xp = np.pad(x, [(0, 0), (0, 0)] + list(zip(before, after)))
    cout, cin_g = w.shape[0], w.shape[1]
    cout_g = cout // groups
    res = np.zeros((x.shape[0], cout) + tuple(out))
    for o in itertools.product(*[range(n) for n in out]):
        for k in itertools.product(*[range(n) for n in kernel]):
            at = tuple(o[d] * strides[d] + k[d] * dil[d] for d in range(len(o)))
            v = xp[(slice(None), slice(None)) + at]  # [N, Cin]
            for g in range(groups):
                wg = w[g * cout_g:(g + 1) * cout_g, :, *k]  # [cout_g, cin_g]
                res[(slice(None), slice(g * cout_g, (g + 1) * cout_g)) + o] += (
                    v[:, g * cin_g:(g + 1) * cin_g] @ wg.T)
    if "bias" in i:
        res += channel_view(i["bias"], res.ndim)
    return res


def conv_transpose(i, p):
    x, w = i["x"], i["weight"]
    groups = p.get("groups", 1)
    kernel = list(w.shape[2:])
    before, after, out, strides, dil = window(p, x.shape[2:], kernel, transposed=True)
    cin_g, cout_g = x.shape[1] // groups, w.shape[1]
    full = [(n - 1) * s + (k - 1) * d + 1 for n, s, k, d in zip(x.shape[2:], strides, kernel, dil)]
    res = np.zeros((x.shape[0], cout_g * groups) + tuple(full))
    for pos in itertools.product(*[range(n) for n in x.shape[2:]]):
        for k in itertools.product(*[range(n) for n in kernel]):
            at = tuple(pos[d] * strides[d] + k[d] * dil[d] for d in range(len(pos)))
            v = x[(slice(None), slice(None)) + pos]
            for g in range(groups):
                wg = w[g * cin_g:(g + 1) * cin_g, :, *k]  # [cin_g, cout_g]
                res[(slice(None), slice(g * cout_g, (g + 1) * cout_g)) + at] += (
                    v[:, g * cin_g:(g + 1) * cin_g] @ wg)
    res = res[(slice(None), slice(None)) + tuple(slice(b, b + n) for b, n in zip(before, out))]
    if "bias" in i:
        res += channel_view(i["bias"], res.ndim)
    return res


# ---- products over compressed weights -----------------------------------------------------


def affine_product(i, p):
    """x · Wᵀ + bias, a linear layer (x [..., K]) or a 1×1 convolution (x [N, K, positions]),
    with W = scale · (quantized_data − zero_point) along `axis` held as `out_dtype`."""
    q = i["quantized_data"]
    axis = p["axis"]

    def along(v):
        if v.size == 1:
            return v.reshape(())
        shape = [1] * q.ndim
        shape[axis] = -1
        return v.reshape(shape)

    w = along(i["scale"]) * (q - along(i["zero_point"]))
    if p["out_dtype"] == "fp16":
        w = w.astype(np.float16).astype(np.float64)
    w = w.reshape(w.shape[0], -1)
    x = i["x"]
    if p.get("conv"):
        return np.einsum("ok,nkp->nop", w, x) + i["bias"][None, :, None]
    return x @ w.T + i["bias"]


REFERENCES = {
    "activation": activation,
    "softmax": softmax,
    "l2_norm": l2_norm,
    "local_response_norm": local_response_norm,
    "layer_norm": layer_norm,
    "batch_norm": batch_norm,
    "instance_norm": instance_norm,
    "reduce": reduce,
    "reduce_arg": reduce_arg,
    "attention": attention,
    "einsum": einsum,
    "pool": pool,
    "resize": resize,
    "gru": gru,
    "rnn": rnn,
    "conv": conv,
    "conv_transpose": conv_transpose,
    "affine_product": affine_product,
}


def tensor(spec):
    a = np.array(spec["data"], dtype=np.float64).reshape(spec["shape"])
    kind = spec.get("kind", "input")
    if kind == "bool":
        return a != 0
    if kind == "fp16":
        return a.astype(np.float16).astype(np.float64)
    return a


def main():
    with open(sys.argv[1]) as f:
        cases = json.load(f)
    results = []
    for case in cases:
        inputs = {t["name"]: tensor(t) for t in case["inputs"]}
        out = REFERENCES[case["ref"]](inputs, case.get("params", {}))
        outs = out if isinstance(out, list) else [out]
        results.append([{"shape": list(np.shape(o)), "data": np.ravel(o).astype(float).tolist()}
                        for o in outs])
    with open(sys.argv[2], "w") as f:
        json.dump(results, f, allow_nan=True)


if __name__ == "__main__":
    main()
