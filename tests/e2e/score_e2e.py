#!/usr/bin/env python3
"""Runs the demo on the end-to-end fixture (gen_e2e_audio.py) and scores it: enrollment of each
target, the enrollment checks, detection over the stream, speaker naming and end accuracy.
Every figure is printed; the targets named in ASSERTED fail the run when missed.

Matching: a detection belongs to a phrase occurrence when its end lies within 30 frames of the
occurrence's true end; a detection whose end is more than 30 frames away from every
occurrence's span is a false alarm.

Writes <work>/passed when every asserted target is met. Exit 77: no fixture (skipped).

Usage: score_e2e.py --demo <kenvar_udk_demo> --lm <language model> --fixture <folder> --work <folder>
"""
import argparse
import json
import os
import re
import statistics
import subprocess
import sys

LINE = re.compile(r'detection start=([0-9.]+) end=([0-9.]+) keyword="([^"]*)" user="([^"]*)"')
NEAR = 30
END_FRAMES = 8
# Targets the run must meet (the others are printed only).
ASSERTED = {"enroll", "enroll_identical", "check_inconsistent", "check_noise_only", "false_alarms"}


def run(cmd):
    p = subprocess.run(cmd, capture_output=True, text=True)
    return p.returncode, p.stdout


def enroll(a, user, takes, out):
    return run([a.demo, "enroll", "--lm", a.lm, "--phrase", "open the window", "--user", user, "--out", out] + takes)


def detections(a, model):
    rc, out = run([a.demo, "detect", "--model", model, os.path.join(a.fixture, "stream.wav")])
    if rc != 0:
        raise SystemExit("detect failed with %d" % rc)
    return [(round(float(m.group(1)) * 100), round(float(m.group(2)) * 100), m.group(4)) for m in LINE.finditer(out)]


def main():
    ap = argparse.ArgumentParser()
    for k in ("demo", "lm", "fixture", "work"):
        ap.add_argument("--" + k, required=True)
    a = ap.parse_args()
    os.makedirs(a.work, exist_ok=True)
    passed = os.path.join(a.work, "passed")
    if os.path.exists(passed):
        os.remove(passed)
    if not os.path.exists(os.path.join(a.fixture, "manifest.json")):
        print("no fixture: skipped")
        return 77
    with open(os.path.join(a.fixture, "manifest.json")) as f:
        man = json.load(f)
    occ = man["occurrences"]
    hours = (man["frames"] - man["phrase_frames"]) / 100.0 / 3600.0
    results = {}

    def verdict(name, ok, text):
        results[name] = ok
        print("%-22s %-4s %s%s" % (name, "met" if ok else "MISS", text, "" if name in ASSERTED else "  (not asserted)"))

    takes = {v: [os.path.join(a.fixture, "%s_take%d.wav" % (v, k)) for k in (1, 2, 3)] for v in man["targets"]}
    models, same = {}, True
    enrolled = True
    for i, v in enumerate(man["targets"]):
        user = "user%d" % (i + 1)
        models[v] = os.path.join(a.work, "model_%d.bin" % i)
        rc, out = enroll(a, user, takes[v], models[v])
        print("%s enroll: exit %d, %s" % (v, rc, " / ".join(out.strip().splitlines())))
        enrolled &= rc == 0
        rc2, _ = enroll(a, user, takes[v], models[v] + ".again")
        same &= rc2 == 0 and open(models[v], "rb").read() == open(models[v] + ".again", "rb").read()
    verdict("enroll", enrolled, "all targets enrolled")
    verdict("enroll_identical", same, "enrolling twice writes identical bytes")
    m3 = takes[man["targets"][0]]
    rc, _ = enroll(a, "x", m3[:2] + [os.path.join(a.fixture, "other_sentence.wav")], os.path.join(a.work, "x.bin"))
    verdict("check_inconsistent", rc == 18, "another sentence as one take: exit %d (want 18)" % rc)
    rc, _ = enroll(a, "x", m3[:2] + [os.path.join(a.fixture, "noise_only.wav")], os.path.join(a.work, "x.bin"))
    verdict("check_noise_only", rc == 14, "noise-only take: exit %d (want 14)" % rc)
    if not enrolled:
        return 1

    hit_rates, false_alarms, named_own, named_other, errors = [], 0, [], [], []
    for i, v in enumerate(man["targets"]):
        user = "user%d" % (i + 1)
        dets = detections(a, models[v])
        # best detection per occurrence: the one whose end is closest to the true end
        best = {}
        fa = 0
        for start, end, who in dets:
            near = [j for j, o in enumerate(occ) if abs(end - o["end"]) <= NEAR]
            if near:
                j = min(near, key=lambda j: abs(end - occ[j]["end"]))
                if j not in best or abs(end - occ[j]["end"]) < abs(best[j][0] - occ[j]["end"]):
                    best[j] = (end, who)
            elif all(end < o["start"] - NEAR or end > o["end"] + NEAR for o in occ):
                fa += 1
        own = [j for j, o in enumerate(occ) if o["voice"] == v]
        hits = [j for j in own if j in best]
        hit_rates.append(len(hits) / len(own))
        false_alarms += fa
        named_own.append(sum(best[j][1] == user for j in hits) / max(1, len(hits)))
        others = [j for j, o in enumerate(occ) if o["voice"] != v]
        named_other.append(sum(j in best and best[j][1] == user for j in others) / len(others))
        errors += [best[j][0] - occ[j]["end"] for j in hits]
        print("%s: %d detections, %d/%d own phrases, %d false alarms, own named %.0f %%, others named %.0f %%" %
              (v, len(dets), len(hits), len(own), fa, 100 * named_own[-1], 100 * named_other[-1]))
    fa_rate = false_alarms / (hours * len(man["targets"]))
    verdict("detection", min(hit_rates) >= 0.9, "own phrases found: %s %%" % ", ".join("%.0f" % (100 * r) for r in hit_rates))
    verdict("false_alarms", fa_rate <= 2.0, "%.1f per hour of non-keyword speech (%.2f h per target)" % (fa_rate, hours))
    verdict("others_named", max(named_other) <= 0.1, "other voices named as the user: %s %%" %
            ", ".join("%.0f" % (100 * r) for r in named_other))
    verdict("target_named", min(named_own) >= 0.9, "detected own phrases named: %s %%" %
            ", ".join("%.0f" % (100 * r) for r in named_own))
    within = sum(abs(e) <= END_FRAMES for e in errors) / max(1, len(errors))
    verdict("end", within >= 0.9, "|end error| <= %d frames for %.0f %% (median %s, signed mean %s frames)" % (
        END_FRAMES, 100 * within, statistics.median(errors) if errors else "-",
        "%.1f" % statistics.mean(errors) if errors else "-"))
    missed = [k for k in ASSERTED if not results.get(k)]
    if missed:
        print("missed asserted targets: " + ", ".join(sorted(missed)))
        return 1
    open(passed, "w").close()  # CI checks that the run was not skipped
    return 0


if __name__ == "__main__":
    sys.exit(main())
