#!/usr/bin/env python3
"""Writes the end-to-end fixture of the user-defined-keyword demo into one folder: enrollment
takes, a long stream and its manifest. Deterministic: espeak-ng and sox -D through
tools/corpus/espeak_corpus.py, noise and placement from splitmix64 streams with fixed seeds.

Rules:
- Phrase "open the window". Targets en-us+m3, en-gb+f2, en-us+m6; others en-us+f4, en-us+m7 (all
  test voices).
- Enrollment: three takes per target at speed/pitch 150/45, 165/50, 180/55, each 0.5 s of pink
  noise at -55 dBFS, the phrase (cut to within 40 dB of its peak), 0.6 s of noise (WAV files
  <voice>_take<1..3>.wav). Two check takes for en-us+m3: another sentence at 165/50
  (other_sentence.wav) and noise only (noise_only.wav).
- Stream (stream.wav): neutral sentences (none with the phrase) by all five voices at speeds 140,
  160, 175, 190, until they and their shortest gaps fill at least 31 minutes; the phrase 30 times per voice at speeds
  140/155/160/170/190 and pitches 40/42/48/52/58/60 (never the enrollment ones), spread evenly
  in a seeded order; every fourth phrase of a voice is mixed at 10 dB with fan noise (low-passed
  white noise and 50 Hz hum, made here). Gaps of 0.4 to 0.9 s; a pink noise floor at -55 dBFS
  under the whole stream.
- manifest.json: every phrase occurrence (voice, first frame, true end = the last 10-ms frame
  holding a sample within 40 dB of the phrase's peak, speed, pitch, noisy), the stream's frames
  and the frames of phrases.

Usage: /usr/bin/python3 gen_e2e_audio.py <out folder> [--jobs N]
"""
import argparse
import json
import math
import os
import subprocess
import sys
import wave
from multiprocessing import Pool

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tools", "corpus"))
sys.path.insert(0, os.path.join(ROOT, "enroll", "udk_compose"))
import espeak_corpus  # noqa: E402
import gen_udk_models  # noqa: E402  (splitmix64, pink noise, trimming)

FS = 16000
FRAME = 160
PHRASE = "open the window"
TARGETS = ["en-us+m3", "en-gb+f2", "en-us+m6"]
OTHERS = ["en-us+f4", "en-us+m7"]
VOICES = TARGETS + OTHERS
ENROLL = [(150, 45), (165, 50), (180, 55)]
PHRASE_SPEEDS = [140, 155, 160, 170, 190]
PHRASE_PITCHES = [40, 42, 48, 52, 58, 60]
PER_VOICE = 30
SENTENCE_SPEEDS = [140, 160, 175, 190]
STREAM_MINUTES = 31
FLOOR_DBFS = -55.0
SENTENCES = [
    "hello there", "what time is it", "turn on the lights", "good morning to you",
    "the kettle is boiling", "see you tomorrow", "it looks like rain", "where did I put my phone",
    "the library closes at six", "thank you very much", "how was your day", "let us go for a walk",
    "the cat is asleep on the sofa", "dinner is almost ready", "call me when you arrive",
    "the parcel came this afternoon", "we should paint the kitchen", "the traffic was heavy today",
    "play some quiet music", "can you hear the birds", "the coffee is too hot",
    "set an alarm for seven", "the shop sells fresh bread", "my sister lives in the city",
    "the park is full of people", "remember to water the plants", "the game starts at eight",
    "the lift is out of order", "pass me the salt please", "it is warm for this time of year",
]


def synth_chunk(args):
    items, cache = args
    return espeak_corpus.synth_cached(items, cache)


def synth_all(items, cache, jobs):
    """Every item synthesised (in parallel chunks) and cut to within 40 dB of its peak."""
    chunks = [(items[i:i + 8], cache) for i in range(0, len(items), 8)]
    with Pool(jobs) as pool:
        parts = pool.map(synth_chunk, chunks)
    return [gen_udk_models.trim(p) for part in parts for p in part]


def fan_noise(rng, n):
    """Low-passed white noise plus 50 Hz hum with two harmonics."""
    w = rng.gauss(n)
    y = np.empty(n)
    acc = 0.0
    for i in range(n):  # one-pole low pass
        acc = 0.9 * acc + 0.1 * w[i]
        y[i] = acc
    t = np.arange(n) / FS
    hum = sum(np.sin(2 * math.pi * 50.0 * k * t + k) / k for k in (1, 2, 3))
    return y / np.sqrt(np.mean(y * y)) + 0.7 * hum


def write_wav(path, pcm):
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(FS)
        w.writeframes(pcm.astype("<i2").tobytes())


def framed_take(rng, pcm):
    lead = gen_udk_models.pink(rng, FS // 2, FLOOR_DBFS)
    tail = gen_udk_models.pink(rng, FS * 6 // 10, FLOOR_DBFS)
    return np.concatenate([lead, pcm, tail])


def main():
    if any(subprocess.run(["which", t], capture_output=True).returncode != 0 for t in ("espeak-ng", "sox")):
        print("espeak-ng or sox missing: fixture skipped")
        return 77
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("out")
    ap.add_argument("--jobs", type=int, default=os.cpu_count() or 4)
    a = ap.parse_args()
    os.makedirs(a.out, exist_ok=True)
    cache = os.path.join(a.out, "synth_cache")
    for v in VOICES:
        assert v in espeak_corpus.TEST_VOICES
    for s in SENTENCES:
        assert "window" not in s and "open" not in s

    enroll_items = [(PHRASE, v, s, p) for v in TARGETS for s, p in ENROLL]
    enroll_items += [("what time is it", "en-us+m3", 165, 50)]
    phrase_items = []
    for v in VOICES:
        for k in range(PER_VOICE):
            phrase_items.append((PHRASE, v, PHRASE_SPEEDS[k % 5], PHRASE_PITCHES[(k + k // 5) % 6]))
    sentence_items = [(t, v, s, 50) for v in VOICES for t in SENTENCES for s in SENTENCE_SPEEDS]
    pcm = synth_all(enroll_items + phrase_items + sentence_items, cache, a.jobs)
    enroll_pcm = pcm[:len(enroll_items)]
    phrase_pcm = pcm[len(enroll_items):len(enroll_items) + len(phrase_items)]
    sentence_pcm = pcm[len(enroll_items) + len(phrase_items):]

    rng = gen_udk_models.SplitMix64(0xE2E0001)
    for i, v in enumerate(TARGETS):
        for k in range(3):
            write_wav(os.path.join(a.out, "%s_take%d.wav" % (v, k + 1)), framed_take(rng, enroll_pcm[3 * i + k]))
    write_wav(os.path.join(a.out, "other_sentence.wav"), framed_take(rng, enroll_pcm[-1]))
    write_wav(os.path.join(a.out, "noise_only.wav"), gen_udk_models.pink(rng, FS * 2, FLOOR_DBFS))

    # Sentence order: a seeded permutation of all sentence items, repeated until long enough.
    order_rng = gen_udk_models.SplitMix64(0xE2E0002)
    sentences = []
    total = 0
    while total < STREAM_MINUTES * 60 * FS:
        for idx in np.argsort(order_rng.uniform(len(sentence_items)), kind="stable"):
            sentences.append(int(idx))
            total += len(sentence_pcm[idx]) + int(FS * 0.4)
            if total >= STREAM_MINUTES * 60 * FS:
                break
    # Phrases: voices interleaved, each spread evenly over the sentences.
    phrases = [v * PER_VOICE + k for k in range(PER_VOICE) for v in range(len(VOICES))]
    slots = {int((j + 0.5) * len(sentences) / len(phrases)): p for j, p in enumerate(phrases)}

    noise_rng = gen_udk_models.SplitMix64(0xE2E0003)
    gap_rng = gen_udk_models.SplitMix64(0xE2E0004)
    pieces, occurrences, pos = [], [], 0

    def gap():
        nonlocal pos
        n = int(FS * (0.4 + 0.5 * gap_rng.uniform()))
        pieces.append(np.zeros(n, dtype=np.int16))
        pos += n

    for i, s in enumerate(sentences):
        if i in slots:
            p = slots[i]
            v, k = divmod(p, PER_VOICE)
            clean = phrase_pcm[p]
            noisy = k % 4 == 3
            x = espeak_corpus.mix_at_snr(clean, fan_noise(noise_rng, len(clean)), 10.0) if noisy else clean
            gap()
            occurrences.append({"voice": VOICES[v], "start": pos // FRAME, "end": (pos + len(clean) - 1) // FRAME,
                                "speed": phrase_items[p][2], "pitch": phrase_items[p][3], "noisy": noisy})
            pieces.append(x)
            pos += len(x)
        gap()
        pieces.append(sentence_pcm[s])
        pos += len(sentence_pcm[s])
    gap()
    stream = np.concatenate(pieces).astype(np.int32)
    stream += gen_udk_models.pink(gen_udk_models.SplitMix64(0xE2E0005), len(stream), FLOOR_DBFS)
    stream = np.clip(stream, -32768, 32767).astype(np.int16)
    write_wav(os.path.join(a.out, "stream.wav"), stream)
    stream.astype("<i2").tofile(os.path.join(a.out, "stream.raw"))
    phrase_frames = sum(o["end"] - o["start"] + 1 for o in occurrences)
    with open(os.path.join(a.out, "manifest.json"), "w") as f:
        json.dump({"phrase": PHRASE, "targets": TARGETS, "others": OTHERS, "frames": len(stream) // FRAME,
                   "phrase_frames": phrase_frames, "occurrences": occurrences}, f, indent=1)
    print("stream %.1f min, %d phrases, %d sentences" % (len(stream) / FS / 60, len(occurrences), len(sentences)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
