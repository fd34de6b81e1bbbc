#!/usr/bin/env python3
"""Writes frontend_tables_v2p1.cpp (the float speech front end's constant tables) and ../kernels/fft_twiddles.cpp (the FFT twiddles).

Rules (all arithmetic in double, each stored value rounded once to float32):
- Hamming window, 480 points: floor(8192 w) / 8192, w the window of core/signal/mel_windows.py.
- 22-band bank: the bank of core/signal/mel_windows.py (mel(f) = 1127 ln(1 + f / 700); 24 points
  m_0..m_23 evenly spaced from mel(0) to mel(8000); bin k sits at 31.25 k Hz. Band b rises over
  (m_b, m_b+1] and falls over (m_b+1, m_b+2) in the mel domain); its run is exactly its bins of
  nonzero weight.
- 40-band bank: edges f_b = mel^-1(b mel(8000) / 41), b = 0..41; band b rises over (f_b, f_b+1] and
  falls over (f_b+1, f_b+2) in Hz. Runs as listed; the last run also holds bin 256 with weight 0.
- Per-bin form of the 22-band bank (mel_windows.py): for bin k >= 1 the band b whose falling edge
  covers it (the largest b with m_b+1 < m(k); -1 in the rising edge of band 0) and its falling
  weight (m_b+2 - m(k)) / (m_b+2 - m_b+1); the next band gets one minus it. Bin 0: -2 and 0.
- DCT: row i, column m = sqrt(2/22) cos(pi (i + 1)(m + 0.5) / 22), rounded to a multiple of 1/32768.
- Lifter weights: the listed values, which are multiples of 1/2048.
- FFT twiddles for half-block sizes h = 2, 4, ..., 256: theta_j = fl32(fl32(6.2831855) * j) / (2h)
  (the engine's single-precision angle ((m * 6.2831855) * j) / n reduces to this exactly, since m
  and n are powers of two), cos and sin in double, rounded to float32; entry (h, j) at h - 2 + j.
  Stored as (c, c) and (s, -s) pairs so that a complex butterfly needs no shuffle of the twiddle.
"""
import math
import os
import struct
import sys


def repository_root():
    here = os.path.dirname(os.path.abspath(__file__))
    d = here
    while not os.path.isfile(os.path.join(d, "core", "signal", "mel_windows.py")):
        parent = os.path.dirname(d)
        if parent == d:
            raise SystemExit("core/signal/mel_windows.py not found above " + here)
        d = parent
    return d


sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(repository_root(), "core", "signal"))
import mel_windows  # noqa: E402


def f32(x):
    return struct.unpack("<f", struct.pack("<f", x))[0]


def lit(x):
    v = f32(x)
    if v == 0.0:
        return "-0.0f" if math.copysign(1.0, v) < 0 else "0.0f"
    s = "%.9g" % v
    assert f32(float(s)) == v
    if "e" not in s and "." not in s:
        s += ".0"
    return s + "f"


mel = mel_windows.mel


def imel(m):
    return 700.0 * (math.exp(m / 1127.0) - 1.0)


START_22 = [1, 3, 6, 9, 13, 17, 21, 26, 32, 38, 45, 53, 62, 71, 82, 94, 107, 122, 139, 158, 179, 202]
LEN_22 = [5, 6, 7, 8, 8, 9, 11, 12, 13, 15, 17, 18, 20, 23, 25, 28, 32, 36, 40, 44, 49, 54]
START_40 = [1, 2, 3, 5, 7, 9, 10, 13, 15, 17, 20, 22, 25, 28, 31, 34, 38, 42, 46, 50, 55, 60, 65, 70, 76, 82,
            89, 96, 103, 111, 120, 129, 138, 148, 159, 171, 183, 196, 210, 224]
LEN_40 = [2, 3, 4, 4, 3, 4, 5, 4, 5, 5, 5, 6, 6, 6, 7, 8, 8, 8, 9, 10, 10, 10, 11, 12, 13, 14, 14, 15, 17, 18,
          18, 19, 21, 23, 24, 25, 27, 28, 30, 33]
LIFTER = ["2.565430", "4.098633", "5.569336", "6.946777", "8.203125", "9.312988", "10.25342", "11.00586",
          "11.55420", "11.88770", "12.0", "11.88770"]


def offsets(lens):
    out, acc = [], 0
    for n in lens:
        out.append(acc)
        acc += n
    return out


def hamming():
    return [q / 8192.0 for q in mel_windows.hamming_q13(480)]


def bank_22():
    weights = []
    for b, (first, w) in enumerate(mel_windows.bank(22)):
        assert (first, len(w)) == (START_22[b], LEN_22[b]), b
        weights += w
    index, weight = mel_windows.falling_edges(22)
    return weights, index, weight


def bank_40():
    top = mel(8000.0)
    f = [imel(b * top / 41.0) for b in range(42)]
    weights = []
    for b in range(40):
        run = [k for k in range(258) if f[b] < 31.25 * k < f[b + 2]]
        listed = list(range(START_40[b], START_40[b] + LEN_40[b]))
        assert run == listed or (b == 39 and run + [256] == listed), b
        for k in listed:
            fk = 31.25 * k
            if f[b] < fk <= f[b + 1]:
                weights.append((fk - f[b]) / (f[b + 1] - f[b]))
            elif f[b + 1] < fk < f[b + 2]:
                weights.append((f[b + 2] - fk) / (f[b + 2] - f[b + 1]))
            else:
                weights.append(0.0)
    return weights


def dct():
    rows = []
    for i in range(12):
        rows.append([round(math.sqrt(2.0 / 22.0) * math.cos(math.pi * (i + 1) * (m + 0.5) / 22.0) * 32768.0) / 32768.0
                     for m in range(22)])
    return rows


def lifter():
    out = []
    for s in LIFTER:
        v = round(float(s) * 2048.0) / 2048.0
        assert "%.7g" % v == "%.7g" % float(s), s
        out.append(v)
    return out


def twiddles():
    c = f32(6.2831855)
    cos2, sin2 = [], []
    h = 2
    while h <= 256:
        for j in range(h):
            theta = f32(c * j) / (2 * h)
            co, si = f32(math.cos(theta)), f32(math.sin(theta))
            cos2 += [co, co]
            sin2 += [si, -si]
        h *= 2
    return cos2, sin2


def floats(name, values, per_line=6, decl="const float"):
    lines = ["%s %s = {" % (decl, name)]
    for i in range(0, len(values), per_line):
        lines.append("    " + ", ".join(lit(v) for v in values[i:i + per_line]) + ",")
    lines.append("};")
    return "\n".join(lines)


def ints(name, values, per_line=12):
    lines = ["const i32 %s = {" % name]
    for i in range(0, len(values), per_line):
        lines.append("    " + ", ".join(str(v) for v in values[i:i + per_line]) + ",")
    lines.append("};")
    return "\n".join(lines)


def main(path):
    w22, idx, wt = bank_22()
    w40 = bank_40()
    assert len(w22) == 480 and len(w40) == 494
    cos2, sin2 = twiddles()
    rows = dct()
    parts = [
        "// Generated by nn/frontend/gen_frontend_tables.py; do not edit.",
        '#include "nn/frontend/mfcc.h"',
        "",
        'extern "C" {',
        "",
        floats("hamming_window_v2p1[480]", hamming()),
        "",
        ints("mel_filter_start_v2p1[22]", START_22),
        ints("mel_filter_len_v2p1[22]", LEN_22),
        ints("mel_filter_offset_v2p1[22]", offsets(LEN_22)),
        floats("mel_filter_v2p1[480]", w22),
        "",
        ints("mel_filter_start_40_v2p1[40]", START_40),
        ints("mel_filter_len_40_v2p1[40]", LEN_40),
        ints("mel_filter_offset_40_v2p1[40]", offsets(LEN_40)),
        floats("mel_filter_40_v2p1[494]", w40),
        "",
        "const float dct_table_v2p1[12][22] = {",
    ]
    for r in rows:
        parts.append("    {" + ", ".join(lit(v) for v in r) + "},")
    parts += [
        "};",
        "",
        floats("cepstrum_weights_v2p1[12]", lifter()),
        "",
        ints("filter_bank_indices_v2p1[256]", idx),
        floats("mel_weights_v2p1[256]", wt),
        "",
        '}  // extern "C"',
        "",
    ]
    with open(path, "w") as f:
        f.write("\n".join(parts))
    # The FFT's twiddles belong to the kernels wing, beside the FFT.
    fft = [
        "// Generated by nn/frontend/gen_frontend_tables.py; do not edit.",
        '#include "nn/kernels/fft.h"',
        "",
        "namespace nn_fft {",
        "",
        floats("kTwiddleCos2[2 * kTwiddleEntries]", cos2, decl="alignas(32) const float"),
        floats("kTwiddleSin2[2 * kTwiddleEntries]", sin2, decl="alignas(32) const float"),
        "",
        "}  // namespace nn_fft",
        "",
    ]
    with open(os.path.join(os.path.dirname(os.path.abspath(path)), "..", "kernels", "fft_twiddles.cpp"), "w") as f:
        f.write("\n".join(fft))


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "frontend_tables_v2p1.cpp")
