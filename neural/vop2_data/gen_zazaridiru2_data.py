#!/usr/bin/env python3
"""Writes the speaker verifier's built-in data beside this script (embedded by the build).

Rules (deterministic; the synthesised corpus is cached under /tmp/vop2_corpus):
  ubm.bin        background model, version 200, M = 256, D = 60 (126000 bytes): diagonal GMM
                 trained by EM (k-means start, 12 iterations, variance floor 0.01) on the
                 normalised speech frames of TRAIN_VOICES x SENTENCES at speeds 140/175/210
                 (a numpy transcription of the feature pipeline); g_m = (2 pi)^(-D/2) prod
                 sqrt(lambda), C_m = sum mu^2 lambda - 2 (ln w + ln g), from the float values.
  imposters.bin  500 vectors of 60 (120040 bytes): speech frames of IMPOSTER_VOICES, taken
                 evenly over their utterances.
  antispoof.bin  dimension 4, 47 support vectors, rho 5433, gamma 0.25 (Q16; 976 bytes):
                 24 vectors of weight +0.05 around 0 (equal spectra) and 23 of weight -0.05
                 at a level difference of 1 to 2 decades; equal spectra score above 0.
  noise.bin      106976 samples of 16-bit noise: white noise (seed 7) through a one-pole
                 low-pass (0.9), RMS 2000.
  reverb.bin     8000 f32 taps: h[0] = 1, h[n] = 0.3 exp(-n / 700) u[n], u uniform in [-1, 1]
                 (seed 11).

Usage: /usr/bin/python3 gen_zazaridiru2_data.py
"""
import math
import os
import struct
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tools", "corpus"))
import espeak_corpus  # noqa: E402

CACHE = "/tmp/vop2_corpus"
MAGIC, M, D = 0x54783601, 256, 60


def clip(voice, text, speed):
    os.makedirs(CACHE, exist_ok=True)
    path = os.path.join(CACHE, "%s_%d_%s.raw" % (voice, speed, text.replace(" ", "_")))
    if not os.path.exists(path):
        espeak_corpus.synth(text, voice, speed=speed).astype("<i2").tofile(path)
    return np.fromfile(path, dtype="<i2").astype(np.float64)


def tables():
    sys.path.insert(0, os.path.join(ROOT, "neural", "vop2_features"))
    import gen_vop2_tables as t
    return t.bands()


BANDS = tables()
HANN = 0.5 - 0.5 * np.cos(2 * np.pi * np.arange(512) / 511.0)
DCT = np.array([[math.cos(math.pi * i * (2 * n + 1) / 80.0) for n in range(40)] for i in range(1, 20)])


def features(x, min_non=5, frac=0.4):
    """Normalised features of one utterance (matching-mode labelling), speech frames only."""
    x = x[:102400]
    f = len(x) // 256 - 1
    if f < 8:
        return np.zeros((0, D))
    fr = np.stack([x[256 * t:256 * t + 512] for t in range(f)])
    q = fr / 4
    level = 10 * np.log10(np.maximum((q * q).mean(1) - q.mean(1) ** 2, 1e-5))
    y = np.empty_like(fr)
    y[:, 1:] = 8 * fr[:, 1:] - 0.97 * 8 * fr[:, :-1]
    y[:, 0] = 0.03 * 8192 * fr[:, 0]
    energy = np.log(np.maximum((y * y).sum(1), 1e-5))
    power = np.abs(np.fft.rfft(np.trunc(4 * y * HANN), axis=1)[:, :256] / 4) ** 2
    bands = np.stack([(power[:, a:e] * np.array(w)).sum(1) for a, e, w in BANDS], 1)
    ceps = np.concatenate([energy[:, None], np.log(bands + 1e-5) @ DCT.T * 2 * 0.1118034], 1)
    top = max(0.0, level.max())
    speech = (level > -75) & (level >= top - 25)
    if f - speech.sum() < min_non or speech.sum() > 200:
        k = min(max(min_non, int(frac * f)), f)
        if f - k > 200:
            k = f - 200
        thr = np.sort(level)[k - 1]
        speech = (level > -75) & (level > thr)
    r = np.zeros_like(ceps)
    for t in range(4, f):
        r[t] = 0.2 * ceps[t] + 0.1 * ceps[t - 1] - 0.1 * ceps[t - 3] - 0.2 * ceps[t - 4] + 0.94 * r[t - 1]

    def delta(v):
        i = np.arange(f)
        c = lambda s: v[np.clip(i + s, 0, f - 1)]
        return 0.25 * c(3) + 0.5 * c(2) + 0.25 * c(1) - 0.25 * c(-1) - 0.5 * c(-2) - 0.25 * c(-3)

    d1 = delta(r)
    feat = np.concatenate([r, d1, delta(d1)], 1)
    if speech.sum() == 0:
        return np.zeros((0, D))
    s = feat[speech]
    mean, dev = s.mean(0), s.std(0)
    dev[dev == 0] = 1
    return (s - mean) / dev


def corpus(voices, sentences, speeds):
    out = []
    for vi, v in enumerate(voices):
        for si, s in enumerate(sentences):
            out.append(features(clip(v, s, speeds[(vi + si) % len(speeds)])))
    return out


def em(x, rng):
    mu = x[rng.choice(len(x), M, replace=False)]
    for _ in range(5):  # k-means start
        lab = kmeans_labels(x, mu)
        for m in range(M):
            sel = x[lab == m]
            if len(sel):
                mu[m] = sel.mean(0)
    var = np.ones((M, D))
    w = np.full(M, 1.0 / M)
    for _ in range(12):
        lam = 1 / var
        ll = (-0.5 * ((x * x) @ lam.T - 2 * x @ (mu * lam).T + (mu * mu * lam).sum(1))
              + np.log(w) + 0.5 * np.log(lam).sum(1) - 0.5 * D * np.log(2 * np.pi))
        ll -= ll.max(1, keepdims=True)
        p = np.exp(ll)
        p /= p.sum(1, keepdims=True)
        n = p.sum(0) + 1e-10
        w = n / n.sum()
        mu = (p.T @ x) / n[:, None]
        var = np.maximum((p.T @ (x * x)) / n[:, None] - mu * mu, 0.01)
    return w, mu, var


def kmeans_labels(x, mu):
    d = (x * x).sum(1)[:, None] - 2 * x @ mu.T + (mu * mu).sum(1)[None]
    return d.argmin(1)


def f32(a):
    return np.asarray(a, dtype=np.float32)


def header(version, size):
    return struct.pack("<4I", MAGIC, version, size, 0)


def ubm_bytes(w, mu, var):
    mu, lam, w = f32(mu), f32(1 / var), f32(w / w.sum())
    lam64, mu64 = lam.astype(np.float64), mu.astype(np.float64)
    g = f32(np.exp(-0.5 * D * np.log(2 * np.pi) + 0.5 * np.log(lam64).sum(1)))
    assert np.all(np.isfinite(g)) and np.all(g > 0)
    c = f32((mu64 * mu64 * lam64).sum(1) - 2 * (np.log(w.astype(np.float64)) + np.log(g.astype(np.float64))))
    body = struct.pack("<4I", 0x474D4D43, M, D, 0) + mu.tobytes() + lam.tobytes() + g.tobytes() + w.tobytes() + c.tobytes()
    size = 32 + len(body)
    out = header(200, size) + struct.pack("<4I", 0x55424D43, 32, 0, 0) + body
    assert len(out) == 126000
    return out


def imposter_bytes(frames):
    v = f32(frames)
    out = header(200, 40 + v.nbytes) + struct.pack("<4I", 0x494D5046, 40, len(v), D) + bytes(8) + v.tobytes()
    assert len(out) == 120040
    return out


def antispoof_bytes():
    rng = np.random.default_rng(5)
    good = rng.normal(0, 0.15, (24, 4))
    bad = np.concatenate([rng.normal(0, 0.3, (23, 1)), rng.uniform(1, 2, (23, 1)),
                          rng.uniform(0.5, 1.5, (23, 1)), rng.uniform(0.5, 1.5, (23, 1))], 1)
    sv = np.concatenate([good, bad])
    alpha = np.array([0.05] * 24 + [-0.05] * 23)
    q = lambda a: np.round(np.asarray(a) * 65536).astype("<i4")
    rho, gamma = 5433, 16384
    score = (q(alpha) / 65536 * np.exp(-0.25 * ((q(sv) / 65536) ** 2).sum(1))).sum() - rho / 65536
    assert score > 0, score
    coefs = q(alpha).tobytes() + bytes(4)  # 47 words padded to 8 bytes
    payload = struct.pack("<HHiiI", 4, 47, rho, gamma, 0) + coefs + q(sv).tobytes()
    out = struct.pack("<4I", 0x56789607, 1, len(payload), 0) + payload
    assert len(out) == 976
    return out


def noise_bytes():
    rng = np.random.default_rng(7)
    u = rng.standard_normal(106976)
    y = np.empty_like(u)
    acc = 0.0
    for i, v in enumerate(u):
        acc = 0.9 * acc + v
        y[i] = acc
    y *= 2000 / np.sqrt((y * y).mean())
    return np.clip(np.round(y), -32768, 32767).astype("<i2").tobytes()


def reverb_bytes():
    rng = np.random.default_rng(11)
    n = np.arange(8000)
    h = 0.3 * np.exp(-n / 700.0) * rng.uniform(-1, 1, 8000)
    h[0] = 1.0
    return f32(h).tobytes()


def main():
    speeds = [140, 175, 210]
    train = np.concatenate(corpus(espeak_corpus.TRAIN_VOICES, espeak_corpus.SENTENCES, speeds))
    rng = np.random.default_rng(3)
    w, mu, var = em(train, rng)
    imp = np.concatenate(corpus(espeak_corpus.IMPOSTER_VOICES, espeak_corpus.SENTENCES[:20], [175]))
    imp = imp[np.linspace(0, len(imp) - 1, 500).astype(int)]
    files = {"ubm.bin": ubm_bytes(w, mu, var), "imposters.bin": imposter_bytes(imp),
             "antispoof.bin": antispoof_bytes(), "noise.bin": noise_bytes(), "reverb.bin": reverb_bytes()}
    for name, data in files.items():
        with open(os.path.join(HERE, name), "wb") as f:
            f.write(data)
    print("frames", len(train), "imposter pool", len(imp))


if __name__ == "__main__":
    main()
