#!/usr/bin/env python3
"""Writes the built-in noise clips and the room response of the enrollment noise mixer.

Everything is synthetic and deterministic: the random numbers come from a counter-based
splitmix64 generator in this script (one stream per use, seeded by name), so the output does not
depend on numpy's generators. All clips are 16-bit PCM at 16 kHz.

Rules:
- Room response (4000 f32 taps): 0 up to index 139; 0.5 at 140 (the direct sound, the largest
  tap); early reflections on multiples of 16 between 160 and 592 with random signs, decaying;
  from 600 on a Gaussian tail on every tap decaying 60 dB in 0.3 s (4800 taps). Every tap other
  than 140 stays below 0.5 in magnitude. (The mixer's convolution reads every 16th tap only.)
- car (80000): low-passed brown noise (a leaky integrator of white noise, then a soft low-pass
  with its corner near 300 Hz) and engine harmonics near 28 Hz with a slow wobble.
- music (80000): a loop of four chords of additive tones (five harmonics), a plucked bass on the
  chord roots, kick on every beat, snare on beats 2 and 4 and hi-hat on every half beat at 96
  beats per minute.
- party (106976): 7 synthetic talkers, each a glottal pulse train with a gliding pitch through
  three gliding formant resonators, shaped by syllable envelopes with pauses.
- radio (80000): one talker over a music bed, band-limited to 300-3400 Hz, with hiss and 50 Hz hum.
Each clip is scaled to its target RMS (between -20 and -28 dBFS) with peaks above -4 dBFS softly
limited, must peak below -3 dBFS and is
stationary: the RMS of every whole second lies within 6 dB of the clip's.

Usage: python3 gen_noise_data.py  (writes the .cpp files beside this script)
"""
import math
import os

import numpy as np

FS = 16000
FULL = 32768.0
M64 = (1 << 64) - 1


def _seed(name):
    h = 1469598103934665603
    for c in name.encode():
        h = ((h ^ c) * 1099511628211) & M64
    return h


class Stream:
    """Counter-based splitmix64: draw k values from position self.pos on."""

    def __init__(self, name):
        self.seed = np.uint64(_seed(name))
        self.pos = 0

    def bits(self, k):
        with np.errstate(over="ignore"):
            i = np.arange(self.pos, self.pos + k, dtype=np.uint64)
            self.pos += k
            z = self.seed + (i + np.uint64(1)) * np.uint64(0x9E3779B97F4A7C15)
            z = (z ^ (z >> np.uint64(30))) * np.uint64(0xBF58476D1CE4E5B9)
            z = (z ^ (z >> np.uint64(27))) * np.uint64(0x94D049BB133111EB)
            z = z ^ (z >> np.uint64(31))
        return z

    def uniform(self, k):
        return ((self.bits(k) >> np.uint64(11)).astype(np.float64) + 0.5) / float(1 << 53)

    def gauss(self, k):
        u1 = self.uniform(k)
        u2 = self.uniform(k)
        return np.sqrt(-2.0 * np.log(u1)) * np.cos(2.0 * np.pi * u2)

    def choice(self, lo, hi):
        return lo + (hi - lo) * float(self.uniform(1)[0])


def fft_filter(x, gain_of_hz):
    spectrum = np.fft.rfft(x)
    f = np.fft.rfftfreq(len(x), 1.0 / FS)
    return np.fft.irfft(spectrum * gain_of_hz(f), len(x))


def one_pole(x, a):
    y = np.empty_like(x)
    acc = 0.0
    for i, v in enumerate(x):
        acc = a * acc + v
        y[i] = acc
    return y


def room_response():
    r = Stream("room")
    h = np.zeros(4000)
    h[140] = 0.5
    for pos in range(160, 600, 16):
        if r.uniform(1)[0] < 0.6:
            sign = 1.0 if r.uniform(1)[0] < 0.5 else -1.0
            h[pos] = sign * 0.3 * math.exp(-(pos - 140) / 300.0) * r.choice(0.5, 1.0)
    n = np.arange(600, 4000)
    tail = r.gauss(len(n)) * 0.06 * 10.0 ** (-3.0 * (n - 600) / 4800.0)
    h[600:] = np.clip(tail, -0.45, 0.45)
    return h.astype(np.float32)


def talker(name, n, f0_lo, f0_hi, pause=0.25):
    """A glottal pulse train through three gliding formant resonators with syllable envelopes."""
    r = Stream(name)
    vowels = [(730, 1090, 2440), (270, 2290, 3010), (300, 870, 2240), (530, 1840, 2480),
              (660, 1720, 2410), (570, 840, 2410), (440, 1020, 2240)]
    base = r.choice(f0_lo, f0_hi)
    glide_rate = r.choice(0.2, 0.5)
    glide_phase = r.choice(0.0, 2.0 * math.pi)
    # Syllables: durations 120..300 ms, some of them pauses; each picks a vowel target.
    env = np.zeros(n)
    targets = np.zeros((n, 3))
    pos = 0
    while pos < n:
        dur = int(r.choice(0.12, 0.3) * FS)
        end = min(n, pos + dur)
        vowel = vowels[int(r.uniform(1)[0] * len(vowels)) % len(vowels)]
        targets[pos:end] = vowel
        if r.uniform(1)[0] >= pause:
            t = np.arange(end - pos) / max(1, dur - 1)
            env[pos:end] = np.sin(np.pi * t) ** 0.7 * r.choice(0.6, 1.0)
        pos = end
    t = np.arange(n) / FS
    f0 = base * (1.0 + 0.12 * np.sin(2 * np.pi * glide_rate * t + glide_phase)) * (1.0 + 0.01 * r.gauss(n))
    phase = np.cumsum(f0 / FS)
    pulses = np.zeros(n)
    wraps = np.nonzero(np.diff(np.floor(phase)) > 0)[0] + 1
    pulses[wraps] = 1.0
    source = one_pole(pulses, 0.9) - one_pole(pulses, 0.6) + 0.02 * r.gauss(n)
    # Formants glide towards their targets (one-pole smoothing, about 30 ms).
    out = np.zeros(n)
    for k, bw in enumerate((80.0, 100.0, 140.0)):
        freq = one_pole(targets[:, k] * (1.0 - 0.995), 0.995)
        rad = math.exp(-math.pi * bw / FS)
        y1 = y2 = 0.0
        coef = 2.0 * rad * np.cos(2.0 * np.pi * freq / FS)
        y = np.empty(n)
        src = source * (1.0 - rad)
        for i in range(n):
            v = src[i] + coef[i] * y1 - rad * rad * y2
            y2, y1 = y1, v
            y[i] = v
        out += y * (1.0, 0.5, 0.25)[k]
    smooth_env = one_pole(env * (1.0 - 0.99), 0.99)
    return out * smooth_env


def music(name, n):
    r = Stream(name)
    beat = int(FS * 60 / 96)
    t = np.arange(n) / FS
    chords = [(261.63, 329.63, 392.00), (349.23, 440.00, 523.25), (392.00, 493.88, 587.33),
              (220.00, 261.63, 329.63)]
    roots = [65.41, 87.31, 98.00, 55.00]
    span = 4 * beat
    out = np.zeros(n)
    for i in range(n // span + 1):
        c = i % 4
        lo, hi = i * span, min(n, (i + 1) * span)
        if lo >= n:
            break
        seg = t[lo:hi] - t[lo]
        pad = np.zeros(hi - lo)
        for f in chords[c]:
            for h in range(1, 6):
                pad += np.sin(2 * np.pi * f * h * seg + h) / h
        out[lo:hi] += 0.12 * pad * (0.8 + 0.2 * np.cos(2 * np.pi * seg * 96 / 60))
        for b in range(4):
            blo = lo + b * beat
            if blo >= hi:
                break
            bseg = t[blo:hi] - t[blo]
            out[blo:hi] += 0.5 * np.exp(-bseg * 6) * (np.sin(2 * np.pi * roots[c] * bseg)
                                                       + 0.3 * np.sin(4 * np.pi * roots[c] * bseg))
    for b in range(0, n, beat):
        length = min(n - b, int(0.15 * FS))
        s = np.arange(length) / FS
        out[b:b + length] += 0.5 * np.sin(2 * np.pi * np.cumsum(50 + 70 * np.exp(-s * 30)) / FS) * np.exp(-s * 25)
        if (b // beat) % 2 == 1:
            sl = min(n - b, int(0.1 * FS))
            ss = np.arange(sl) / FS
            out[b:b + sl] += (0.4 * r.gauss(sl) + 0.3 * np.sin(2 * np.pi * 200 * ss)) * np.exp(-ss * 35)
    for b in range(0, n, beat // 2):
        hl = min(n - b, int(0.03 * FS))
        noise = np.diff(r.gauss(hl + 1))
        out[b:b + hl] += 0.15 * noise * np.exp(-np.arange(hl) / FS * 120)
    return out


def car(n):
    r = Stream("car")
    brown = one_pole(r.gauss(n), 0.999)
    brown -= brown.mean()
    brown = fft_filter(brown, lambda f: 1.0 / (1.0 + (f / 300.0) ** 4))
    t = np.arange(n) / FS
    f0 = 28.0 * (1.0 + 0.03 * np.sin(2 * np.pi * 0.1 * t))
    phase = 2 * np.pi * np.cumsum(f0) / FS
    engine = sum(np.sin(k * phase + k) / k for k in range(1, 7))
    return brown / np.std(brown) + 0.6 * engine / np.std(engine)


def party(n):
    voices = [talker("party%d" % i, n, 90.0 if i % 2 else 170.0, 150.0 if i % 2 else 250.0, pause=0.35)
              for i in range(7)]
    gains = [1.0, 0.8, 0.9, 0.7, 0.85, 0.6, 0.75]
    return sum(g * v / np.std(v) for g, v in zip(gains, voices))


def radio(n):
    r = Stream("radio")
    voice = talker("radio-talker", n, 100.0, 140.0, pause=0.15)
    bed = music("radio-music", n)
    mix = voice / np.std(voice) + 0.6 * bed / np.std(bed)
    band = fft_filter(mix, lambda f: 1.0 / (1.0 + (300.0 / np.maximum(f, 1.0)) ** 8) / (1.0 + (f / 3400.0) ** 8))
    band /= np.std(band)
    t = np.arange(n) / FS
    hum = sum(np.sin(2 * np.pi * 50 * k * t) / k for k in (1, 2, 3))
    return band + 0.02 * r.gauss(n) + 0.03 * hum


def to_pcm(x, rms_dbfs):
    """Scaled to the RMS; peaks above -4 dBFS are softly limited (tanh) and the RMS restored."""
    x = x - x.mean()
    limit = FULL * 10.0 ** (-4.0 / 20.0)
    for _ in range(50):
        x = x * (FULL * 10.0 ** (rms_dbfs / 20.0) / np.sqrt(np.mean(x * x)))
        if np.max(np.abs(x)) <= limit:
            break
        x = limit * np.tanh(x / limit)
    pcm = np.clip(np.round(x), -32768, 32767).astype(np.int16)
    return pcm


def check_clip(name, pcm, length):
    assert len(pcm) == length, name
    x = pcm.astype(np.float64)
    rms = 20 * math.log10(math.sqrt(np.mean(x * x)) / FULL)
    peak = 20 * math.log10(np.max(np.abs(x)) / FULL)
    assert -28.0 <= rms <= -20.0, (name, rms)
    assert peak < -3.0, (name, peak)
    for s in range(0, length - FS + 1, FS):
        w = x[s:s + FS]
        level = 20 * math.log10(math.sqrt(np.mean(w * w)) / FULL)
        assert abs(level - rms) < 6.0, (name, s, level, rms)
    print("%s: %d samples, RMS %.2f dBFS, peak %.2f dBFS" % (name, length, rms, peak))


def c_float(v):
    text = "%.9g" % v
    if "." not in text and "e" not in text:
        text += ".0"
    return text + "f"


def write_clip(path, symbol, pcm, comment):
    lines = ["// Generated by gen_noise_data.py: %s. Do not edit." % comment,
             '#include "enroll/augment/noise_clips.h"', "",
             "namespace kv::enroll_data {", "",
             "const i16 %s[%d] = {" % (symbol, len(pcm))]
    for i in range(0, len(pcm), 16):
        lines.append("    " + " ".join("%d," % v for v in pcm[i:i + 16]))
    lines += ["};", "", "}  // namespace kv::enroll_data"]
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    h = room_response()
    assert int(np.argmax(np.abs(h))) == 140 and h[140] == np.float32(0.5)
    assert np.all(np.abs(np.delete(h, 140)) < 0.5) and np.all(h[:140] == 0)
    lines = ["// Generated by gen_noise_data.py: the room response of the reverberation (4000 taps,",
             "// direct sound 0.5 at 140, reflections on multiples of 16, a tail decaying 60 dB in 0.3 s).",
             "// Do not edit.",
             '#include "NoiseMixer.h"', "",
             'extern "C" const float reverb_response_default[4000] = {']
    for i in range(0, 4000, 8):
        lines.append("    " + " ".join(c_float(v) + "," for v in h[i:i + 8]))
    lines.append("};")
    with open(os.path.join(here, "reverb_response.cpp"), "w") as f:
        f.write("\n".join(lines) + "\n")

    clips = [
        ("car", "kCarNoise", 80000, car, -24.0, "car noise, brown noise and engine harmonics"),
        ("music", "kMusicNoise", 80000, lambda n: music("music", n), -22.0, "music noise, chords, bass and drums"),
        ("party", "kPartyNoise", 106976, party, -26.0, "party noise, seven synthetic talkers"),
        ("radio", "kRadioNoise", 80000, radio, -23.0, "radio noise, a talker over music in 300-3400 Hz"),
    ]
    for name, symbol, length, make, level, comment in clips:
        pcm = to_pcm(make(length), level)
        check_clip(name, pcm, length)
        write_clip(os.path.join(here, "noise_clip_%s.cpp" % name), symbol, pcm, comment)


if __name__ == "__main__":
    main()
