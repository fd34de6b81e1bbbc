#!/usr/bin/env python3
"""Trains the user-defined-keyword background model and language model on synthesised speech.

Writes udk_ubm.cpp beside this script and assets/udk_lm.bin (loaded at run time by path).

Corpus (tools/corpus/espeak_corpus.py, cached under /tmp/udk_models_corpus): every sentence of
SENTENCES in every voice of TRAIN_VOICES at speeds 130 and 190 (pitch 50, amplitude 100), e.g.

    espeak-ng -v en-us+m1 -s 130 -p 50 -a 100 --stdout "the weather is mild today" \\
      | sox -D -t wav - -t raw -r 16000 -b 16 -c 1 -e signed-integer -L -

made with espeak-ng 1.51 and sox 14.4. Each utterance is cut to its samples within 40 dB of its
peak and framed by 0.4 s of noise with a 1/f spectrum between -65 and -50 dBFS before and after; every third
one also gets a copy mixed with a built-in noise clip (car, music, party, radio in turn) at 10 to
20 dB. The feature tool (tools/udk_features, built by CMake) gives the splitter's segments and the
mode-0 and mode-1 frames of every file:

    udk_features /tmp/udk_models_corpus/features /tmp/udk_models_corpus/pcm/*.raw

Rules (double precision, fixed order; random numbers from this script's splitmix64):
- Speech frames: inside the splitter's segments; non-speech: outside every segment, at least
  3 frames away from one.
- UBM: 64 diagonal Gaussians on mode-1 frames (speech plus every non-speech frame whose index
  in the corpus is a multiple of k, k chosen so non-speech is about 10 %), dimension 12 left out;
  binary splitting 1 -> 64 (means +-0.2 sigma), 10 EM iterations per stage, variance floor 0.01,
  weight floor 1e-3. Stored as means x 2048, inverse variances x 128 and
  gconst = 16 (-2 ln w + sum over d != 12 of ln(2 pi sigma_d^2)), each rounded half away from
  zero and clamped to its type; dimension 12 has mean 0 and inverse variance 0.
- Language model, set 1: state 0 without Gaussians; states 1..64 units of 2 Gaussians: k-means
  (64 centres, farthest-point start from frame 0, 20 iterations) on mode-0 speech frames, then
  per unit EM of 2 Gaussians (split +-0.2 sigma, 10 iterations); states 65..67 "ST_sp_2_1",
  "ST_sp_3_1", "ST_sp_4_1" of 2 Gaussians each, trained on the first, middle and last third of
  every non-speech stretch. Set 2: state 0 one Gaussian over every frame, state 1 the filler, one
  Gaussian over every speech frame (--filler N: N Gaussians by binary splitting, as for the UBM;
  the committed file has 1). Gaussians over all 39 dimensions, variance floor 0.01,
  gconst = -2 ln w + sum of ln(2 pi sigma_d^2).
- FST: start -> optional silence chain -> free loop over the units -> optional silence chain ->
  final (every unit state is final too); self-loops weigh -1, every change 0; symbol i names set-1
  state i ("<eps>", "ph_1" .. "ph_64", the three silence names).

Usage: /usr/bin/python3 gen_udk_models.py [--tool PATH] [--filler N]
       (default tool build/ci/tools/udk_features/udk_features, filler 1)
"""
import argparse
import math
import os
import struct
import subprocess
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tools", "corpus"))
import espeak_corpus  # noqa: E402

CACHE = "/tmp/udk_models_corpus"
DIM = 39
SKIPPED = 12
UBM_SIZE = 64
UNITS = 64
SPEEDS = (130, 190)
VAR_FLOOR = 0.01
WEIGHT_FLOOR = 1e-3
MASK = (1 << 64) - 1
FS = 16000
SILENCE = ["ST_sp_2_1", "ST_sp_3_1", "ST_sp_4_1"]


class SplitMix64:
    """splitmix64; blocks of outputs come vectorised (the same numbers as one at a time)."""

    def __init__(self, seed):
        self.state = seed & MASK

    def block(self, n):
        with np.errstate(over="ignore"):
            z = np.uint64(self.state) + np.arange(1, n + 1, dtype=np.uint64) * np.uint64(0x9E3779B97F4A7C15)
            self.state = (self.state + n * 0x9E3779B97F4A7C15) & MASK
            z = (z ^ (z >> np.uint64(30))) * np.uint64(0xBF58476D1CE4E5B9)
            z = (z ^ (z >> np.uint64(27))) * np.uint64(0x94D049BB133111EB)
            return z ^ (z >> np.uint64(31))

    def next(self):
        return int(self.block(1)[0])

    def uniform(self, n=None):  # (0, 1]
        u = ((self.block(1 if n is None else n) >> np.uint64(11)).astype(np.float64) + 1.0) / float(1 << 53)
        return float(u[0]) if n is None else u

    def gauss(self, n):
        m = (n + 1) // 2
        u = self.uniform(2 * m)
        r = np.sqrt(-2.0 * np.log(u[0::2]))
        a = 2.0 * np.pi * u[1::2]
        return np.stack([r * np.cos(a), r * np.sin(a)], axis=1).reshape(-1)[:n]


def round_half_away(x):
    return np.sign(x) * np.floor(np.abs(x) + 0.5)


def pink(rng, n, dbfs):
    """Noise with a 1/f spectrum (white shaped in the frequency domain) at the RMS level."""
    spectrum = np.fft.rfft(rng.gauss(n))
    f = np.arange(len(spectrum), dtype=np.float64)
    spectrum[0] = 0.0
    spectrum[1:] /= np.sqrt(f[1:])
    y = np.fft.irfft(spectrum, n)
    y *= 32768.0 * 10.0 ** (dbfs / 20.0) / math.sqrt(np.mean(y * y))
    return np.clip(round_half_away(y), -32768, 32767).astype(np.int16)


def trim(pcm):
    """The samples from the first to the last one within 40 dB of the peak."""
    a = np.abs(pcm.astype(np.int32))
    loud = np.nonzero(a >= a.max() * 0.01)[0]
    return pcm[loud[0]:loud[-1] + 1]


def builtin_noises():
    """The library's built-in noise clips, read from their generated sources."""
    out = []
    for name in ("car", "music", "party", "radio"):
        with open(os.path.join(ROOT, "enroll", "augment", "noise_clip_%s.cpp" % name)) as f:
            body = f.read().split("= {", 1)[1].split("};", 1)[0]
        out.append(np.array([int(v) for v in body.replace(",", " ").split()], dtype=np.int16))
    return out


def build_corpus(rng):
    items = [(s, v, sp) for s in espeak_corpus.SENTENCES for v in espeak_corpus.TRAIN_VOICES for sp in SPEEDS]
    speech = espeak_corpus.synth_cached(items, os.path.join(CACHE, "speech"))
    noises = builtin_noises()
    pcm_dir = os.path.join(CACHE, "pcm")
    os.makedirs(pcm_dir, exist_ok=True)
    paths = []
    for k, utt in enumerate(speech):
        pad = int(0.4 * FS)
        level = -65.0 + 15.0 * rng.uniform()
        floor = pink(rng, 2 * pad + len(trim(utt)), level)
        body = trim(utt).astype(np.int32)
        x = floor.astype(np.int32)
        x[pad:pad + len(body)] += body
        x = np.clip(x, -32768, 32767).astype(np.int16)
        copies = [x]
        if k % 3 == 0:
            noise = noises[(k // 3) % len(noises)]
            offset = int(rng.next() % len(noise))
            copies.append(espeak_corpus.mix_at_snr(x, noise, 10.0 + 10.0 * rng.uniform(), offset))
        for c, y in enumerate(copies):
            path = os.path.join(pcm_dir, "u%04d_%d.raw" % (k, c))
            y.astype("<i2").tofile(path)
            paths.append(path)
    return paths


def run_tool(tool, paths):
    out = os.path.join(CACHE, "features")
    os.makedirs(out, exist_ok=True)
    for i in range(0, len(paths), 200):
        subprocess.run([tool, out] + paths[i:i + 200], check=True)
    files = []
    for p in paths:
        base = os.path.join(out, os.path.splitext(os.path.basename(p))[0])
        seg = np.fromfile(base + ".seg", dtype="<i4").reshape(-1, 4)
        f0 = np.fromfile(base + ".f0", dtype="<i2").reshape(-1, DIM).astype(np.float64) / 2048.0
        f1 = np.fromfile(base + ".f1", dtype="<i2").reshape(-1, DIM).astype(np.float64) / 2048.0
        files.append((seg, f0, f1))
    return files


def labels_of(seg, n):
    """Per frame: 1 speech, 0 non-speech, -1 near a segment edge."""
    lab = np.zeros(n, dtype=np.int64)
    for b, e, _, _ in seg:
        lab[max(0, b - 3):min(n, e + 3)] = -1
    for b, e, _, _ in seg:
        lab[max(0, b):min(n, e)] = 1
    return lab


def log_gauss(x, mean, var):
    """Log density of each frame under each diagonal Gaussian: frames x Gaussians."""
    iv = 1.0 / var
    quad = (x * x) @ iv.T - 2.0 * x @ (mean * iv).T + np.sum(mean * mean * iv, axis=1)
    return -0.5 * (quad + np.sum(np.log(2.0 * np.pi * var), axis=1))


def em(x, w, mean, var, iterations):
    for _ in range(iterations):
        ll = log_gauss(x, mean, var) + np.log(w)
        top = ll.max(axis=1, keepdims=True)
        post = np.exp(ll - top)
        post /= post.sum(axis=1, keepdims=True)
        n = post.sum(axis=0)
        keep = n > 1e-6
        nn = np.where(keep, n, 1.0)
        new_mean = (post.T @ x) / nn[:, None]
        new_var = (post.T @ (x * x)) / nn[:, None] - new_mean * new_mean
        mean = np.where(keep[:, None], new_mean, mean)
        var = np.where(keep[:, None], np.maximum(new_var, VAR_FLOOR), var)
        w = np.maximum(n / n.sum(), WEIGHT_FLOOR)
        w /= w.sum()
    return w, mean, var


def split_train(x, count, iterations=10):
    """Binary splitting from one Gaussian to `count`, EM after every split."""
    mean = x.mean(axis=0, keepdims=True)
    var = np.maximum(x.var(axis=0, keepdims=True), VAR_FLOOR)
    w = np.ones(1)
    w, mean, var = em(x, w, mean, var, iterations)
    while len(w) < count:
        sd = np.sqrt(var)
        mean = np.concatenate([mean - 0.2 * sd, mean + 0.2 * sd])
        var = np.concatenate([var, var])
        w = np.concatenate([w, w]) / 2.0
        w, mean, var = em(x, w, mean, var, iterations)
    return w, mean, var


def kmeans(x, k, iterations=20):
    """Farthest-point start from frame 0, then Lloyd iterations; labels per frame."""
    centres = [x[0]]
    d = np.sum((x - x[0]) ** 2, axis=1)
    while len(centres) < k:
        i = int(np.argmax(d))
        centres.append(x[i])
        d = np.minimum(d, np.sum((x - x[i]) ** 2, axis=1))
    c = np.array(centres)
    for _ in range(iterations):
        dist = (x * x).sum(axis=1)[:, None] - 2.0 * x @ c.T + (c * c).sum(axis=1)[None, :]
        lab = np.argmin(dist, axis=1)
        for j in range(k):
            if np.any(lab == j):
                c[j] = x[lab == j].mean(axis=0)
    return lab


def lm_state(x, count):
    """A state of `count` Gaussians as (gconst, mean, ivar) rows, gconst with the weight."""
    if len(x) >= 2 * count:
        w, mean, var = split_train(x, count)
    else:  # too few frames to split: `count` copies of the one fit
        w = np.full(count, 1.0 / count)
        mean = np.repeat(x.mean(axis=0, keepdims=True), count, axis=0)
        var = np.repeat(np.maximum(x.var(axis=0, keepdims=True), VAR_FLOOR), count, axis=0)
    g = -2.0 * np.log(w) + np.sum(np.log(2.0 * np.pi * var), axis=1)
    return [(g[i], mean[i], 1.0 / var[i]) for i in range(len(w))]


def gmm_set_bytes(states):
    out = bytearray(struct.pack("<iii", len(states), sum(len(s) for s in states), DIM))
    first = 0
    for s in states:
        out += struct.pack("<i", first)
        first += len(s)
    for s in states:
        out += struct.pack("<i", len(s))
    for s in states:
        for g in s:
            out += struct.pack("<f", g[0])
    for s in states:
        for g in s:
            out += struct.pack("<%df" % DIM, *g[1])
    for s in states:
        for g in s:
            out += struct.pack("<%df" % DIM, *g[2])
    return bytes(out)


def fst_bytes():
    """The FST section: state s's block is its arc count and arc indices, in state order."""
    sp2, sp3, sp4 = UNITS + 1, UNITS + 2, UNITS + 3
    a2, a3, a4, b2, b3, b4 = UNITS + 1, UNITS + 2, UNITS + 3, UNITS + 4, UNITS + 5, UNITS + 6
    n = UNITS + 7
    arcs = []  # (from, input, output, weight, to)

    def chain(starts, x2, x3, x4):
        for start in starts:
            arcs.append((start, sp2, sp2, 0.0, x2))
        arcs.append((x2, sp2, 0, -1.0, x2))
        arcs.append((x2, sp3, sp3, 0.0, x3))
        arcs.append((x3, sp3, 0, -1.0, x3))
        arcs.append((x3, sp4, sp4, 0.0, x4))
        arcs.append((x4, sp4, 0, -1.0, x4))

    chain([0], a2, a3, a4)
    for entry in (0, a4):
        for v in range(1, UNITS + 1):
            arcs.append((entry, v, v, 0.0, v))
    for u in range(1, UNITS + 1):
        arcs.append((u, u, 0, -1.0, u))
        for v in range(1, UNITS + 1):
            if v != u:
                arcs.append((u, v, v, 0.0, v))
    chain(range(1, UNITS + 1), b2, b3, b4)
    finals = list(range(1, UNITS + 1)) + [b4]

    of = [[] for _ in range(n)]
    for i, a in enumerate(arcs):
        of[a[0]].append(i)
    pos, p = [], 0
    for s in range(n):
        pos.append(p)
        p += 1 + len(of[s])
    out = bytearray(struct.pack("<ii", n, p))
    for s in range(n):
        out += struct.pack("<i", len(of[s]))
        for i in of[s]:
            out += struct.pack("<i", i)
    out += struct.pack("<i", len(finals))
    for f in finals:
        out += struct.pack("<i", pos[f])
    out += struct.pack("<i", len(arcs))
    for a in arcs:
        out += struct.pack("<HHfi", a[1], a[2], a[3], pos[a[4]])
    symbols = ["<eps>"] + ["ph_%d" % u for u in range(1, UNITS + 1)] + SILENCE
    names = bytearray()
    out += struct.pack("<i", len(symbols))
    for s in symbols:
        out += struct.pack("<i", len(names))
        names += s.encode() + b"\0"
    out += struct.pack("<i", len(names))
    out += names
    return bytes(out)


def write_ubm(w, mean, var):
    means, ivars, gconsts = [], [], []
    used = [d for d in range(DIM) if d != SKIPPED]
    for g in range(len(w)):
        m = np.zeros(DIM, dtype=np.int64)
        v = np.zeros(DIM, dtype=np.int64)
        m[used] = np.clip(round_half_away(mean[g] * 2048.0), -32768, 32767)
        v[used] = np.clip(round_half_away(128.0 / var[g]), 1, 32767)
        means += [int(t) for t in m]
        ivars += [int(t) for t in v]
        gc = -2.0 * math.log(w[g]) + float(np.sum(np.log(2.0 * np.pi * var[g])))
        gconsts.append(int(np.clip(round_half_away(16.0 * gc), -(1 << 31), (1 << 31) - 1)))

    def rows(values, per_row):
        return "\n".join("    " + ", ".join(str(v) for v in values[i:i + per_row]) + ","
                         for i in range(0, len(values), per_row))

    text = f"""// Generated by gen_udk_models.py; do not edit.
// Background model of user-defined keywords, trained on synthesised speech: 64 Gaussians of 39
// values, rows by Gaussian (gconst Q4, means Q11, inverse variances Q7; dimension 12 unused).

#include "enroll/udk_compose/udk_ubm.h"

extern "C" {{

const i32 ubm_weight_gconst[{UBM_SIZE}] = {{
{rows(gconsts, 8)}
}};

const i16 ubm_means[{UBM_SIZE * DIM}] = {{
{rows(means, DIM)}
}};

const i16 ubm_inverse_variances[{UBM_SIZE * DIM}] = {{
{rows(ivars, DIM)}
}};

}}  // extern "C"
"""
    with open(os.path.join(HERE, "udk_ubm.cpp"), "w") as f:
        f.write(text)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tool", default=os.path.join(ROOT, "build", "ci", "tools", "udk_features", "udk_features"))
    ap.add_argument("--filler", type=int, default=1, help="Gaussians of the filler state (a power of 2)")
    a = ap.parse_args()
    if a.filler < 1 or a.filler & (a.filler - 1):
        ap.error("--filler must be a power of 2")
    rng = SplitMix64(0x55444B4D4F44)
    files = run_tool(a.tool, build_corpus(rng))

    speech0, speech1, nonspeech1, every0 = [], [], [], []
    thirds = [[], [], []]
    for seg, f0, f1 in files:
        n = min(len(f0), len(f1))
        lab = labels_of(seg, n)
        speech0.append(f0[:n][lab == 1])
        speech1.append(f1[:n][lab == 1])
        nonspeech1.append(f1[:n][lab == 0])
        every0.append(f0[:n])
        # Non-speech stretches: runs of label 0, each cut in thirds.
        t = 0
        while t < n:
            if lab[t] != 0:
                t += 1
                continue
            e = t
            while e < n and lab[e] == 0:
                e += 1
            if e - t >= 3:
                c = np.array_split(np.arange(t, e), 3)
                for k in range(3):
                    thirds[k].append(f0[c[k]])
            t = e
    s1 = np.concatenate(speech1)
    ns1 = np.concatenate(nonspeech1)
    step = max(1, int(round(len(ns1) / (len(s1) / 9.0))))
    used = [d for d in range(DIM) if d != SKIPPED]
    ubm_x = np.concatenate([s1, ns1[::step]])[:, used]
    print("UBM frames: %d speech, %d non-speech" % (len(s1), len(ns1[::step])))
    w, mean, var = split_train(ubm_x, UBM_SIZE)
    write_ubm(w, mean, var)

    s0 = np.concatenate(speech0)
    lab = kmeans(s0, UNITS)
    set1 = [[]]
    for u in range(UNITS):
        set1.append(lm_state(s0[lab == u], 2))
    for k in range(3):
        set1.append(lm_state(np.concatenate(thirds[k]), 2))
    set2 = [lm_state(np.concatenate(every0), 1), lm_state(s0, a.filler)]
    blob = b"LMFORUDK" + struct.pack("<HHHH", 0x0409, 1, 2, 0) + gmm_set_bytes(set1) + gmm_set_bytes(set2) + fst_bytes()
    os.makedirs(os.path.join(ROOT, "assets"), exist_ok=True)
    with open(os.path.join(ROOT, "assets", "udk_lm.bin"), "wb") as f:
        f.write(blob)
    print("language model: %d bytes, unit frames %d .. %d" % (
        len(blob), min(np.sum(lab == u) for u in range(UNITS)), max(np.sum(lab == u) for u in range(UNITS))))


if __name__ == "__main__":
    main()
