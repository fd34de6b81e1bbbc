#!/usr/bin/env python3
"""Writes the speech clips of the user-defined-keyword end-to-end test (raw 16 kHz 16-bit mono
little-endian), each cut to its samples within 40 dB of its peak. Made with espeak-ng 1.51 and
sox 14.4 through tools/corpus/espeak_corpus.py, test voices only:

    espeak-ng -v <voice> -s <speed> -p <pitch> -a <amplitude> --stdout "<text>" | sox -D ...

Names: <voice>_<text with _>_s<speed>_p<pitch>_a<amplitude>[_noisy].raw. The noisy clip is mixed
at 10 dB with hum and hiss made here (not one of the library's noises): 100 Hz hum with three
harmonics plus white noise from a splitmix64 stream seeded 0x48554d.

Usage: /usr/bin/python3 make_clips.py  (writes beside this script)
"""
import math
import os
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "tools", "corpus"))
import espeak_corpus  # noqa: E402

KEYWORD = "open the window"
# (voice, text, speed, pitch, amplitude, noisy)
CLIPS = [
    # target enrollment
    ("en-us+m3", KEYWORD, 150, 45, 90, False),
    ("en-us+m3", KEYWORD, 165, 55, 110, False),
    ("en-us+m3", KEYWORD, 175, 50, 100, False),
    # target held out
    ("en-us+m3", KEYWORD, 140, 60, 120, False),
    ("en-us+m3", KEYWORD, 170, 40, 80, False),
    ("en-us+m3", KEYWORD, 155, 52, 105, False),
    ("en-us+m3", KEYWORD, 160, 48, 95, True),
    # target distractors
    ("en-us+m3", "hello there", 160, 50, 100, False),
    ("en-us+m3", "what time is it", 150, 45, 110, False),
    ("en-us+m3", "turn on the lights", 170, 55, 90, False),
    ("en-us+m3", "hello there", 145, 58, 100, False),
]
for voice in ("en-gb+f2", "en-us+f4", "en-us+m7"):
    CLIPS += [(voice, KEYWORD, 140, 60, 120, False), (voice, KEYWORD, 170, 40, 80, False),
              (voice, KEYWORD, 155, 52, 105, False), (voice, KEYWORD, 160, 48, 95, False)]
# one impostor's enrollment
CLIPS += [("en-us+m7", KEYWORD, 150, 45, 90, False), ("en-us+m7", KEYWORD, 165, 55, 110, False),
          ("en-us+m7", KEYWORD, 175, 50, 100, False)]


def name(voice, text, speed, pitch, amplitude, noisy):
    return "%s_%s_s%d_p%d_a%d%s.raw" % (voice.replace("+", "_").replace("-", "_"), text.replace(" ", "_"),
                                         speed, pitch, amplitude, "_noisy" if noisy else "")


def hum_and_hiss(n):
    mask = (1 << 64) - 1
    state = 0x48554D
    hiss = np.empty(n)
    for i in range(n):
        state = (state + 0x9E3779B97F4A7C15) & mask
        z = state
        z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & mask
        z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & mask
        z ^= z >> 31
        hiss[i] = (z >> 11) / float(1 << 53) - 0.5
    t = np.arange(n) / 16000.0
    hum = sum(np.sin(2 * math.pi * 100.0 * k * t) / k for k in (1, 2, 3, 4))
    return hum + 2.0 * hiss


def trim(pcm):
    a = np.abs(pcm.astype(np.int32))
    loud = np.nonzero(a >= a.max() * 0.01)[0]
    return pcm[loud[0]:loud[-1] + 1]


def main():
    for voice, text, speed, pitch, amplitude, noisy in CLIPS:
        assert voice in espeak_corpus.TEST_VOICES
        pcm = trim(espeak_corpus.synth(text, voice, speed, pitch, amplitude))
        if noisy:
            pcm = espeak_corpus.mix_at_snr(pcm, hum_and_hiss(len(pcm)), 10.0)
        pcm.astype("<i2").tofile(os.path.join(HERE, name(voice, text, speed, pitch, amplitude, noisy)))


if __name__ == "__main__":
    main()
