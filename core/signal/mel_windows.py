"""The mel filter bank and the analysis window of the speech front ends, computed once for every
table generator that needs them (imported, not run).

All values are doubles; each generator rounds them into its own table format.

Rules (16 kHz audio, 512-point FFT, bin k at 31.25 k Hz):
- mel(f) = 1127 ln(1 + f / 700) (the same scale as 2595 log10(1 + f / 700), up to a factor that
  every ratio below cancels); points p_j = j mel(8000) / (B + 1), j = 0..B + 1, for B bands.
- Band b holds the bins k with p_b < mel(f_k) < p_(b+2); its weight rises as
  (mel - p_b) / (p_(b+1) - p_b) up to p_(b+1) and falls as (p_(b+2) - mel) / (p_(b+2) - p_(b+1))
  above it.
- Per-bin form, k = 1..255: the band b whose falling edge covers bin k (the largest b with
  p_(b+1) < mel(f_k), -1 in the rising edge of band 0) and that falling weight; the next band
  takes one minus it. Bin 0: band -2, weight 0.
- Hamming window of n points: 0.54 - 0.46 cos(2 pi i / (n - 1)); in Q13, floor(8192 w).
"""
import math

BIN_HZ = 31.25
TOP_HZ = 8000.0
BANDS = 22


def mel(f):
    return 1127.0 * math.log(1.0 + f / 700.0)


def mel_points(bands=BANDS):
    top = mel(TOP_HZ)
    return [j * top / (bands + 1) for j in range(bands + 2)]


def bank(bands=BANDS, bins=257):
    """Per band: the first bin and the weights of its bins, in bin order."""
    p = mel_points(bands)
    out = []
    for b in range(bands):
        run = [k for k in range(bins) if p[b] < mel(BIN_HZ * k) < p[b + 2]]
        weights = []
        for k in run:
            m = mel(BIN_HZ * k)
            if m <= p[b + 1]:
                weights.append((m - p[b]) / (p[b + 1] - p[b]))
            else:
                weights.append((p[b + 2] - m) / (p[b + 2] - p[b + 1]))
        out.append((run[0], weights))
    return out


def falling_edges(bands=BANDS, bins=256):
    """Per bin: the band whose falling edge covers it and that band's weight there."""
    p = mel_points(bands)
    index, weight = [-2], [0.0]
    for k in range(1, bins):
        m = mel(BIN_HZ * k)
        b = -1
        while b + 1 < bands and p[b + 2] < m:
            b += 1
        index.append(b)
        weight.append((p[b + 2] - m) / (p[b + 2] - p[b + 1]))
    return index, weight


def hamming(n=480):
    return [0.54 - 0.46 * math.cos(2 * math.pi * i / (n - 1)) for i in range(n)]


def hamming_q13(n=480):
    return [math.floor(8192 * w) for w in hamming(n)]
