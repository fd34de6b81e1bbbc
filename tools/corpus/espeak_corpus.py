#!/usr/bin/env python3
"""Speech corpus from espeak-ng, shared by every generator and test-clip script.

Every utterance is synthesised by espeak-ng and converted by sox to raw 16 kHz 16-bit mono
little-endian PCM with dither off (`sox -D`), so the same espeak-ng version gives the same bytes
on every run. Tested with espeak-ng 1.51 and sox 14.4 (Debian 12).

    espeak-ng -v <voice> -s <speed> -p <pitch> -a <amplitude> --stdout "<text>" \\
      | sox -D -t wav - -t raw -r 16000 -b 16 -c 1 -e signed-integer -L -

Voices are split once here: training voices build the built-in tables, test voices are for
tests only, and the two sets never share a voice.

Use as a module (`synth`, `synth_cached`, `mix_at_snr`, `TRAIN_VOICES`, `TEST_VOICES`,
`SENTENCES`) or from the shell:
    espeak_corpus.py --voice en-us+m3 --speed 160 --text "hello there" --out clip.raw
"""
import argparse
import hashlib
import os
import subprocess
import sys

import numpy as np

# Voices that train built-in tables (background models, language-model units, imposters).
TRAIN_VOICES = [
    "en-us+m1", "en-us+m2", "en-us+f1", "en-us+f3",
    "en-gb+m1", "en-gb+m4", "en-gb+f1", "en-gb+f5",
    "en-gb-scotland+m5", "en-gb-scotland+f3", "en-029+m8", "en-029+f1",
]
# Voices for imposter statistics in built-in data (neither training nor test voices).
IMPOSTER_VOICES = [
    "en-gb-x-rp+m2", "en-gb-x-rp+f4", "en-us-nyc+m4", "en-us-nyc+f2",
    "en-gb-x-gbclan+m8", "en-gb-x-gbcwmd+f1", "en-029+m5", "en-gb-scotland+m2",
]
# Voices that tests use; never used to train anything.
TEST_VOICES = ["en-us+m3", "en-gb+f2", "en-us+m6", "en-us+f4", "en-us+m7"]

# Neutral training sentences.
SENTENCES = [
    "the weather is mild today", "please close the door behind you",
    "a cup of tea would be nice", "the train leaves at seven",
    "we walked along the river", "the garden needs some water",
    "she read the book in one night", "the music was soft and slow",
    "turn left at the next corner", "my keys are on the table",
    "the children played in the park", "bring a coat in case it rains",
    "the lamp in the hall is broken", "he painted the fence blue",
    "there is bread in the kitchen", "the meeting starts after lunch",
    "our neighbours have a small dog", "the shop opens at nine",
    "count the boxes on the shelf", "the bus was late again",
    "a letter came for you this morning", "the soup needs more salt",
    "they planted trees by the road", "the clock on the wall is fast",
    "put the plates in the sink", "the bridge crosses a narrow stream",
    "we need milk and eggs", "the window faces the sea",
    "a bird sang outside my room", "the film ends with a song",
    "keep the change", "the road climbs over the hill",
    "fold the towels and stack them", "the river froze last winter",
    "the printer is out of paper", "my brother plays the drums",
    "a quiet evening at home", "the pencil is on the desk",
    "the boat drifted towards the shore", "every morning starts with coffee",
]


def synth(text, voice, speed=175, pitch=50, amplitude=100):
    """Returns the utterance as int16 samples at 16 kHz."""
    wav = subprocess.run(
        ["espeak-ng", "-v", voice, "-s", str(speed), "-p", str(pitch), "-a", str(amplitude),
         "--stdout", text], check=True, capture_output=True).stdout
    raw = subprocess.run(
        ["sox", "-D", "-t", "wav", "-", "-t", "raw", "-r", "16000", "-b", "16", "-c", "1",
         "-e", "signed-integer", "-L", "-"], input=wav, check=True, capture_output=True).stdout
    return np.frombuffer(raw, dtype="<i2").copy()


def espeak_version():
    """The first line of `espeak-ng --version`."""
    out = subprocess.run(["espeak-ng", "--version"], check=True, capture_output=True, text=True).stdout
    return out.splitlines()[0].split("  Data at")[0].strip()


def synth_cached(items, cache_dir):
    """Utterances for (text, voice, speed[, pitch, amplitude]) items, in item order; each is kept
    in cache_dir under a name from its settings and the espeak-ng version, so a second run reads
    the same bytes back instead of synthesising again."""
    os.makedirs(cache_dir, exist_ok=True)
    version = espeak_version()
    out = []
    for item in items:
        text, voice, speed = item[0], item[1], item[2]
        pitch = item[3] if len(item) > 3 else 50
        amplitude = item[4] if len(item) > 4 else 100
        key = "|".join([version, text, voice, str(speed), str(pitch), str(amplitude)])
        path = os.path.join(cache_dir, hashlib.sha1(key.encode()).hexdigest() + ".raw")
        if os.path.exists(path):
            out.append(np.fromfile(path, dtype="<i2"))
            continue
        pcm = synth(text, voice, speed, pitch, amplitude)
        pcm.astype("<i2").tofile(path + ".part")
        os.replace(path + ".part", path)
        out.append(pcm)
    return out


def mix_at_snr(speech, noise, snr_db, offset=0):
    """Speech plus the noise (looped from `offset`) scaled so that speech power over noise power
    is snr_db; speech power is taken over samples within 40 dB of the speech peak. Rounded to the
    nearest integer (half away from zero) and clipped to 16 bits."""
    x = speech.astype(np.float64)
    n = np.resize(np.roll(noise.astype(np.float64), -offset), len(x))
    peak = np.max(np.abs(x)) if len(x) else 0.0
    loud = x[np.abs(x) >= peak * 0.01] if peak > 0 else x
    ps = np.mean(loud * loud) if len(loud) else 0.0
    pn = np.mean(n * n)
    gain = np.sqrt(ps / (pn * 10.0 ** (snr_db / 10.0))) if pn > 0 else 0.0
    y = x + gain * n
    y = np.sign(y) * np.floor(np.abs(y) + 0.5)
    return np.clip(y, -32768, 32767).astype(np.int16)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--voice", required=True)
    ap.add_argument("--speed", type=int, default=175)
    ap.add_argument("--pitch", type=int, default=50)
    ap.add_argument("--amplitude", type=int, default=100)
    ap.add_argument("--text", required=True)
    ap.add_argument("--out", required=True)
    a = ap.parse_args()
    synth(a.text, a.voice, a.speed, a.pitch, a.amplitude).astype("<i2").tofile(a.out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
