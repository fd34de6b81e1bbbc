#!/usr/bin/env python3
"""Golden vectors of the 32x16 complex and real FFTs, computed outside C++ (run from the
repository root):

    python3 core/signal/gen_fft_golden.py

writes tests/core/fft_32x16_golden.h. The transforms below follow the fixed-point steps one by
one on Python integers (the 32x16 fractional multiply, the rounded complex twiddle product,
the radix-4 butterfly with its saturating negation, the digit-reversed first stage, the span
stages, the final radix-2 stage, the real split step with its round-half-to-even halving)
and record whether any step saturated.

Inputs come from a 32-bit LCG (x = 1664525 x + 1013904223 mod 2^32) that the tests repeat:
each complex word takes two draws (re, then im). Modes: 0 small (draw >> 18), 1 medium
(draw >> 8), 2 full range (the draw itself), 3 edges (one of eight extreme words by the top
three bits of the draw). Tables: 0 built-in (KenvarLib_Wt1; KenvarLib_Wt2 for N = 512, else
the split twiddles trunc(32767 sin(2 pi k / N)), trunc(32767 cos(2 pi k / N))), 1 random
words from the LCG seeded with the case seed + 1 (two draws a word: parts from the first,
-32768 forced into re when the second's bits 0-1 are zero and into im when its bits 2-3 are).
"""
import math
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gen_tables  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
OUT = os.path.join(ROOT, "tests", "core", "fft_32x16_golden.h")

MAX32, MIN32 = 2**31 - 1, -(2**31)
SHIFTS = {0: 18, 1: 8, 2: 0}
EDGES = [MIN32, MAX32, MIN32 + 1, -1, 0, 1, 2**30, -(2**30)]
FULL_OUTPUT_MAX = 64  # full outputs up to this many words (and N = 512 real); hashes for all


def s32(v):
    v &= 0xFFFFFFFF
    return v - 2**32 if v & 0x80000000 else v


def s16(v):
    v &= 0xFFFF
    return v - 2**16 if v & 0x8000 else v


class Lcg:
    def __init__(self, seed):
        self.x = seed & 0xFFFFFFFF

    def next(self):
        self.x = (self.x * 1664525 + 1013904223) & 0xFFFFFFFF
        return self.x


class Flag:
    def __init__(self):
        self.set = False

    def sat32(self, v):
        if v > MAX32:
            self.set = True
            return MAX32
        if v < MIN32:
            self.set = True
            return MIN32
        return v

    def neg(self, v):
        if v == MIN32:
            self.set = True
            return MAX32
        return -v

    # The 32x16 fractional multiply.
    def m(self, x, y):
        xh, xl = x >> 16, x & 0xFFFF
        if xh == -32768 and y == -32768:
            self.set = True
            hi = MAX32
        else:
            hi = 2 * xh * y
        lo = (xl * y + 0x4000) >> 15
        return self.sat32(hi + lo)

    # The rounded complex product of a complex s64 (re, im) by a packed Q15 twiddle.
    def cmul(self, v, w):
        re, im = v
        wr, wi = w
        t1 = self.m(re, wr)
        t2 = self.m(im, wr)
        t3 = self.m(self.neg(im), wi)
        if re == MIN32 and wi == -32768:
            # (-2^31) x (-1.0) counts as +2^31 exactly.
            if t2 < 0:
                out_im = t2 + 2**31
            else:
                self.set = True
                out_im = MAX32
        else:
            out_im = self.sat32(t2 + self.m(re, wi))
        return (self.sat32(t1 + t3), out_im)

    def h_sat(self, v):
        r = halve(v)
        if r > MAX32:
            self.set = True
            return MAX32
        return r


def halve(v):
    return (v + ((v >> 1) & 1)) >> 1


def wadd(a, b):
    return (s32(a[0] + b[0]), s32(a[1] + b[1]))


def wsub(a, b):
    return (s32(a[0] - b[0]), s32(a[1] - b[1]))


def tw_parts(w):
    return (s16(w), s16(w >> 16))


def butterfly(f, a, b, c, d):
    t = f.neg(s32(a[1] - b[1]))
    dab_re = s32(a[0] - b[0])
    dcd = wsub(c, d)
    sab, scd = wadd(a, b), wadd(c, d)
    return [wadd(sab, scd),
            (s32(t + dcd[0]), s32(dab_re + dcd[1])),
            wsub(sab, scd),
            (s32(t - dcd[0]), s32(dab_re - dcd[1]))]


def radix4(f, a, b, c, d, tw, g):
    y = butterfly(f, a, b, c, d)
    return [y[0], f.cmul(y[1], tw_parts(tw[3 * g + 1])), f.cmul(y[2], tw_parts(tw[3 * g])),
            f.cmul(y[3], tw_parts(tw[3 * g + 2]))]


def bitrev(i, bits):
    r = 0
    for _ in range(bits):
        r = (r << 1) | (i & 1)
        i >>= 1
    return r


def cfft(f, x, tw):
    n = len(x)
    bits = n.bit_length() - 1
    out = [None] * n
    for i in range(0, n, 4):
        y = radix4(f, *(x[bitrev(i + e, bits)] for e in range(4)), tw, i // 4)
        out[i:i + 4] = y
    for c in range(bits // 2 - 1):
        s = 4 ** (c + 1)
        for g in range(n // (4 * s)):
            for j in range(s):
                p = 4 * g * s + j
                y = radix4(f, out[p], out[p + s], out[p + 2 * s], out[p + 3 * s], tw, g)
                for e in range(4):
                    out[p + e * s] = y[e]
    if bits & 1:
        h = n // 2
        for i in range(h):
            a, b = out[i], out[i + h]
            out[i], out[i + h] = wadd(a, b), wsub(a, b)
    return out


def rfft(f, x, tw1, tw2):
    m = len(x)
    z = cfft(f, x, tw1)
    out = z + [None]
    out[0] = (s32(z[0][0] + z[0][1]), 0)
    out[m] = (s32(z[0][0] - z[0][1]), 0)
    for k in range(1, m // 2 + 1):
        a, b = out[k], out[m - k]
        nb = f.neg(b[1])
        t = f.cmul((s32(a[0] - b[0]), s32(a[1] - nb)), tw_parts(tw2[k - 1]))
        sr, si = s32(a[0] + b[0]), s32(a[1] + nb)
        xk = (f.h_sat(sr - t[0]), f.h_sat(si - t[1]))
        if k != m - k:
            out[m - k] = (s32(halve(sr + t[0])), f.neg(s32(halve(si + t[1]))))
        out[k] = xk
    return out


def butterflies(seed, mode):
    """The four exported butterflies of inputs(seed, mode, 4): each one's output words and
    whether it saturated (radix-2 forms on the first two words)."""
    x = inputs(seed, mode, 4)
    h = halve
    results = []
    f = Flag()
    results.append((butterfly(f, *x), f.set))
    f = Flag()
    (ar, ai), (br, bi), (cr, ci), (dr, di) = x
    sabr, dabr = h(ar + br), f.h_sat(ar - br)
    sabi, dabi = h(ai + bi), f.h_sat(ai - bi)
    scdr, dcdr = h(cr + dr), f.h_sat(cr - dr)
    scdi, dcdi = h(ci + di), f.h_sat(ci - di)
    t = f.neg(dabi)
    y = [(h(sabr + scdr), h(sabi + scdi)), (h(dcdr + t), h(dcdi + dabr)),
         (f.h_sat(sabr - scdr), f.h_sat(sabi - scdi)), (f.h_sat(t - dcdr), f.h_sat(dabr - dcdi))]
    results.append((y, f.set))
    results.append(([wadd(x[0], x[1]), wsub(x[0], x[1])], False))
    f = Flag()
    y = [(h(x[0][0] + x[1][0]), h(x[0][1] + x[1][1])), (f.h_sat(x[0][0] - x[1][0]), f.h_sat(x[0][1] - x[1][1]))]
    results.append((y, f.set))
    return results


def pack_tw(re, im):
    return ((im & 0xFFFF) << 16) | (re & 0xFFFF)


def builtin_wt1():
    return [pack_tw(*p) for group in gen_tables.wt1() for p in group]


def split_table(n):
    if n == 512:
        return [pack_tw(*p) for p in gen_tables.wt2()]
    return [pack_tw(int(32767 * math.sin(2 * math.pi * k / n)), int(32767 * math.cos(2 * math.pi * k / n)))
            for k in range(1, n // 4 + 1)]


def random_table(seed, count):
    rng = Lcg(seed)
    words = []
    for _ in range(count):
        r, s = rng.next(), rng.next()
        re = -32768 if (s & 3) == 0 else s16(r)
        im = -32768 if (s & 12) == 0 else s16(r >> 16)
        words.append(pack_tw(re, im))
    return words


def inputs(seed, mode, count):
    rng = Lcg(seed)

    def draw():
        r = rng.next()
        return EDGES[r >> 29] if mode == 3 else s32(r) >> SHIFTS[mode]

    return [(draw(), draw()) for _ in range(count)]


def fnv1a(words):
    h = 0xCBF29CE484222325
    for w in words:
        for i in range(8):
            h ^= (w >> (8 * i)) & 0xFF
            h = (h * 0x100000001B3) & 0xFFFFFFFFFFFFFFFF
    return h


def word(c):
    return ((c[1] & 0xFFFFFFFF) << 32) | (c[0] & 0xFFFFFFFF)


# (real, N, table, modes): N counts complex points for the complex FFT, real samples for the
# real FFT.
CASES = [
    (False, 4, 0, (0, 2, 3)), (False, 8, 0, (0, 2, 3)), (False, 16, 0, (0, 1, 2, 3)),
    (False, 32, 0, (0, 1, 2, 3)), (False, 64, 0, (0, 1, 2, 3)), (False, 256, 0, (0, 1, 2, 3)),
    (False, 512, 0, (0, 1, 2, 3)), (False, 4096, 0, (0, 1, 3)),
    (False, 4, 1, (0, 3)), (False, 16, 1, (0, 2, 3)), (False, 32, 1, (0, 1, 2, 3)), (False, 128, 1, (0, 1, 3)),
    (True, 8, 0, (0, 2, 3)), (True, 16, 0, (0, 3)), (True, 32, 0, (0, 1, 3)), (True, 64, 0, (0, 1, 2, 3)),
    (True, 512, 0, (0, 1, 2, 3)), (True, 1024, 0, (0, 1, 3)),
    (True, 16, 1, (0, 3)), (True, 64, 1, (0, 1, 2, 3)), (True, 512, 1, (0, 1, 3)),
]


def hex_rows(values, per_line, suffix):
    lines = []
    for i in range(0, len(values), per_line):
        lines.append("    " + " ".join(f"0x{v:0{16 if suffix == 'ULL' else 8}X}{suffix}," for v in values[i:i + per_line]))
    return "\n".join(lines)


def main():
    wt1 = builtin_wt1()
    split_tables = {}
    arrays, entries = [], []
    for real, n, table, modes in CASES:
        for mode in modes:
            seed = 1000 + 10 * len(entries)
            points = n // 2 if real else n
            x = inputs(seed, mode, points)
            if table == 0:
                tw1 = wt1
                tw2 = split_table(n) if real else None
                if real and n != 512:
                    split_tables[n] = tw2
            else:
                tw1 = random_table(seed + 1, 3 * points // 4)
                tw2 = random_table(seed + 2, n // 4) if real else None
            f = Flag()
            y = rfft(f, x, tw1, tw2) if real else cfft(f, x, tw1)
            words = [word(c) for c in y]
            name = "nullptr"
            if len(words) <= FULL_OUTPUT_MAX + 1 or (real and n == 512 and table == 0):
                name = f"kOut{len(entries)}"
                arrays.append(f"inline constexpr u64 {name}[] = {{\n{hex_rows(words, 4, 'ULL')}\n}};\n")
            entries.append(f"    {{{'true' if real else 'false'}, {n}, {table}, {mode}, {seed}u, {int(f.set)}, "
                           f"0x{fnv1a(words):016X}ULL, {name}}},")
    butterfly_entries = []
    for i in range(48):
        seed, mode = 5000 + i, (2, 3, 1)[i % 3]
        words, flags = [], 0
        for j, (y, flag) in enumerate(butterflies(seed, mode)):
            words += [word(c) for c in y]
            flags |= int(flag) << j
        butterfly_entries.append(f"    {{{seed}u, {mode}, 0x{flags:X}, {{" + ", ".join(f"0x{w:016X}ULL" for w in words) + "}},")
    split_decls = []
    for n, words in sorted(split_tables.items()):
        split_decls.append(f"inline constexpr u32 kSplit{n}[] = {{\n{hex_rows(words, 6, 'u')}\n}};\n")
    split_lookup = "\n".join(f"  if (n == {n}) return kSplit{n};" for n in sorted(split_tables))
    text = f"""// Generated by core/signal/gen_fft_golden.py; do not edit.
// Golden outputs of cmplxfft32x16 and kenvarLib_rfft_32x16: inputs, tables and modes as the
// generator's docstring defines them; `hash` is FNV-1a over the output words' bytes.
#pragma once

#include "kenvar/kenvar_types.h"

namespace fft_golden {{

struct Case {{
  bool real;     // kenvarLib_rfft_32x16 (n real samples) or cmplxfft32x16 (n points)
  int n;
  int table;     // 0 built-in, 1 random words
  int mode;      // 0 small, 1 medium, 2 full range, 3 edges
  u32 seed;      // inputs; random tables from seed + 1 (complex) and seed + 2 (split)
  u32 overflow;  // giOverflow after the call
  u64 hash;
  const u64* out;  // every output word, or null (hash only)
}};

{"".join(split_decls)}
// Split twiddles of the built-in table set for sizes other than 512.
inline const u32* split_table(int n) {{
{split_lookup}
  return nullptr;
}}

{"".join(arrays)}
inline constexpr Case kCases[] = {{
{chr(10).join(entries)}
}};

// butterfly_radix4_32x16, butterfly_radix4_scaled_32x16, butterfly_radix2_32x16 and
// butterfly_radix2_scaled_32x16 of the words inputs(seed, mode, 4) (radix 2: the first two).
struct ButterflyCase {{
  u32 seed;
  int mode;
  u32 overflow;  // bit j: giOverflow after function j
  u64 out[12];   // 4 + 4 + 2 + 2 words
}};
inline constexpr ButterflyCase kButterflies[] = {{
{chr(10).join(butterfly_entries)}
}};

}}  // namespace fft_golden
"""
    with open(OUT, "w") as fh:
        fh.write(text)


if __name__ == "__main__":
    main()
