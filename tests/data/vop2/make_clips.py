#!/usr/bin/env python3
"""Writes the speaker-verifier test clips (raw 16 kHz 16-bit mono) beside this script.

speaker_a_1/2: two phrases of one test voice (enrollment and a genuine trial);
speaker_b_1/2: the same two phrases by another test voice (impostor trials);
speaker_a_3: a third enrollment phrase; speaker_a_4/5 and speaker_b_4/5: two further phrases
by each voice (trials of a model enrolled on speaker_a_1 to 3).

Usage: /usr/bin/python3 make_clips.py
"""
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "tools", "corpus"))
import espeak_corpus  # noqa: E402

CLIPS = {
    "speaker_a_1.raw": ("en-us+m3", "hello there, how are you doing today"),
    "speaker_a_2.raw": ("en-us+m3", "wake up, the morning is bright and sunny"),
    "speaker_b_1.raw": ("en-gb+f2", "hello there, how are you doing today"),
    "speaker_b_2.raw": ("en-gb+f2", "wake up, the morning is bright and sunny"),
    "speaker_a_3.raw": ("en-us+m3", "good evening, it is time to go home"),
    "speaker_a_4.raw": ("en-us+m3", "please turn on the lights"),
    "speaker_a_5.raw": ("en-us+m3", "the weather looks fine this afternoon"),
    "speaker_b_4.raw": ("en-gb+f2", "please turn on the lights"),
    "speaker_b_5.raw": ("en-gb+f2", "the weather looks fine this afternoon"),
}

for name, (voice, text) in CLIPS.items():
    assert voice in espeak_corpus.TEST_VOICES
    espeak_corpus.synth(text, voice).astype("<i2").tofile(os.path.join(HERE, name))
