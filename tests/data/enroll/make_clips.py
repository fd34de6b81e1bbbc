#!/usr/bin/env python3
"""Writes three 2-second enrollment clips of one test voice saying "hello there".

Each clip is the utterance at a different speed, placed 0.5 s into 2 s of low deterministic
noise (+-24, a fixed seed), as raw 16 kHz 16-bit mono little-endian PCM:
hello_there_<n>.raw. Run with /usr/bin/python3 from this folder or anywhere.
"""
import os
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "tools", "corpus"))
import espeak_corpus  # noqa: E402

SAMPLES = 32000
OFFSET = 8000
SPEEDS = [150, 165, 180]


def clip(voice, speed, seed):
    speech = espeak_corpus.synth("hello there", voice, speed=speed).astype(np.int32)
    speech = speech[: SAMPLES - OFFSET]
    rng = np.random.default_rng(seed)
    out = rng.integers(-24, 25, SAMPLES).astype(np.int32)
    out[OFFSET:OFFSET + len(speech)] += speech
    return np.clip(out, -32768, 32767).astype("<i2")


def main():
    voice = espeak_corpus.TEST_VOICES[0]
    for n, speed in enumerate(SPEEDS):
        clip(voice, speed, 100 + n).tofile(os.path.join(HERE, "hello_there_%d.raw" % n))


if __name__ == "__main__":
    main()
