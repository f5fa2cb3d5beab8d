#!/usr/bin/python3
"""Voicing and F0 accuracy on glottis-referenced speech, against peers.

    /usr/bin/python3 bench/voicing_accuracy.py [--data DIR] [--transforms LIST] [-j N]

Scores Harvest and Dio + StoneMask (5 ms frames), each as it is and with
DecideVoicing, on every recording of DIR (default ../shared/data/f0truth
beside the project), beside SPTK's RAPT and SWIPE'
(/usr/libexec/sptk/bin/pitch -a 0 / -a 1) and Praat's autocorrelation method
(/usr/bin/praat) when they are installed.
Prints one table per condition with a row per speaker group.

"+ decision" is the table shipped in src/voicing.cpp (through
kalvo.decide_voicing, fitted on all groups: in-sample on the clean files);
"+ decision LOGO" scores every group with a table fitted on the other groups
only (tools/fit_voicing.py), the figure to expect on unseen speakers.

Scores are taken at every reference frame from the nearest analysis frame:
VDE = frames with the wrong voiced/unvoiced decision, split into V>U
(reference voiced, estimate unvoiced) and U>V; GPE = frames voiced in both
with an F0 more than 20 % off; FPE = standard deviation of the F0 error, in
cents, over the frames voiced in both within 20 %.

Conditions (--transforms, comma-separated; default all): clean; white10,
white5 (white noise at 10 / 5 dB SNR over the whole file); babble10, babble5
(the sum of four recordings of other speaker groups); reverb (an
exponentially decaying noise tail, RT60 0.5 s, added to the direct sound);
rate8000, rate22050, rate44100, rate48000 (resampled, needs SciPy);
quiet30 (level -30 dB); silence20 (20 s of noise 80 dB below full scale
appended, scored as unvoiced); concat (each group's recordings in one file,
levels stepping through 0, -20, -8, -14 and -4 dB). Every transform is
deterministic (fixed seeds).
"""

from __future__ import annotations

import argparse
import math
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
from concurrent.futures import ProcessPoolExecutor
from fractions import Fraction

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tools"))
import fit_voicing as fv  # noqa: E402

SPTK = "/usr/libexec/sptk/bin/pitch"
PRAAT = "/usr/bin/praat"
PEER_RANGE = (60.0, 500.0)  # Hz, the peers' F0 search range (covers both voices)
# SPTK's frame k is best aligned with time (k + offset) * shift (found on the
# clean files by scanning offsets -2 ... 2; the best one is taken for each).
SPTK_OFFSET = {0: 1, 1: 0}
ALL = ("clean,white10,white5,babble10,babble5,reverb,rate8000,rate22050,rate44100,rate48000,"
       "quiet30,silence20,concat")


def sptk_pitch(x, fs, algorithm):
    shift = int(round(fs * fv.FRAME_PERIOD / 1000.0))
    lo, hi = PEER_RANGE
    out = subprocess.run([SPTK, "-a", str(algorithm), "-s", str(fs / 1000.0), "-p", str(shift),
                          "-L", str(lo), "-H", str(hi), "-o", "1"],
                         input=(x * 32768.0).astype(np.float32).tobytes(), capture_output=True,
                         check=True).stdout
    f0 = np.frombuffer(out, dtype=np.float32).astype(float)
    t = (np.arange(len(f0)) + SPTK_OFFSET[algorithm]) * shift / fs
    return f0, t


PRAAT_SCRIPT = """form x
  sentence wav
  sentence out
endform
s = Read from file: wav$
p = To Pitch (ac): 0.005, 75, 15, "no", 0.03, 0.45, 0.01, 0.35, 0.14, 600
n = Get number of frames
deleteFile: out$
for i to n
  t = Get time from frame number: i
  f = Get value in frame: i, "Hertz"
  if f = undefined
    f = 0
  endif
  appendFileLine: out$, fixed$(t, 6), " ", fixed$(f, 3)
endfor
"""


def praat_pitch(x, fs):
    import kalvo
    with tempfile.TemporaryDirectory() as d:
        script, wav, out = (os.path.join(d, n) for n in ("p.praat", "x.wav", "out.txt"))
        with open(script, "w") as f:
            f.write(PRAAT_SCRIPT)
        peak = np.max(np.abs(x)) if len(x) else 0.0
        kalvo.wavwrite(wav, x / peak * 0.9 if peak > 1.0 else x, fs)
        subprocess.run([PRAAT, "--run", script, wav, out], check=True, capture_output=True)
        data = np.loadtxt(out, ndmin=2)
    return data[:, 1], data[:, 0]


def at_times(f0, t, times):
    """Estimate at the analysis frame nearest to each time (0 off the frames' ends)."""
    if len(t) == 0:
        return np.zeros(len(times))
    i = np.clip(np.searchsorted(t, times), 1, max(len(t) - 1, 1))
    i = np.where(np.abs(t[i - 1] - times) <= np.abs(t[np.minimum(i, len(t) - 1)] - times), i - 1,
                 i) if len(t) > 1 else np.zeros(len(times), dtype=int)
    return f0[np.clip(i, 0, len(t) - 1)]


# ---------------------------------------------------------------- transforms
def add_at_snr(x, noise, snr_db):
    px = np.mean(x**2)
    pn = np.mean(noise**2)
    return x + noise * math.sqrt(px / max(pn, 1e-30) / 10.0**(snr_db / 10.0))


def babble(recs, index, length, fs):
    """Four recordings of other speaker groups, each at unit power, summed and looped."""
    import kalvo
    pool = [r for r in recs if r[0] != recs[index][0]]
    out = np.zeros(length)
    for k in range(4):
        y, yfs, _ = kalvo.wavread(pool[(index * 7 + k * 13) % len(pool)][1])
        if yfs != fs:  # another rate: linear interpolation is enough for a noise
            y = np.interp(np.arange(int(len(y) * fs / yfs)) * yfs / fs, np.arange(len(y)), y)
        out += np.resize(y / (np.sqrt(np.mean(y**2)) + 1e-12), length)
    return out


def reverb(x, fs, seed):
    rng = np.random.default_rng(seed)
    n = int(0.5 * fs)
    tail = rng.standard_normal(n) * np.exp(-6.91 * np.arange(n) / n)  # -60 dB at 0.5 s
    h = 0.15 * tail
    h[0] = 1.0
    size = 1 << int(math.ceil(math.log2(len(x) + n)))
    y = np.fft.irfft(np.fft.rfft(x, size) * np.fft.rfft(h, size), size)[:len(x)]
    return y


def resample(x, fs, target):
    from scipy.signal import resample_poly
    ratio = Fraction(target, fs)
    return resample_poly(x, ratio.numerator, ratio.denominator), target


def transformed(name, recs, index):
    """(x, fs, ref) of recording `index` under condition `name`."""
    import kalvo
    _, wav, refpath = recs[index]
    x, fs, _ = kalvo.wavread(wav)
    ref = np.loadtxt(refpath, ndmin=2)
    rng = np.random.default_rng([index, sum(map(ord, name))])
    if name.startswith("white"):
        x = add_at_snr(x, rng.standard_normal(len(x)), float(name[5:]))
    elif name.startswith("babble"):
        x = add_at_snr(x, babble(recs, index, len(x), fs), float(name[6:]))
    elif name == "reverb":
        x = reverb(x, fs, index)
    elif name.startswith("rate"):
        x, fs = resample(x, fs, int(name[4:]))
    elif name == "quiet30":
        x = x * 10.0**(-30.0 / 20.0)
    elif name == "silence20":
        x = np.concatenate([x, 1e-4 * rng.standard_normal(20 * fs)])
        step = ref[1, 0] - ref[0, 0]
        extra = ref[-1, 0] + step * np.arange(1, int(20.0 / step) + 1)
        ref = np.vstack([ref, np.column_stack([extra, np.zeros(len(extra))])])
    return x, fs, ref


def concatenated(recs, group):
    """One recording of the group's files at stepping levels, and its reference."""
    import kalvo
    gains = (0.0, -20.0, -8.0, -14.0, -4.0)
    xs, refs, offset, fs0 = [], [], 0.0, None
    for k, (g, wav, refpath) in enumerate(r for r in recs if r[0] == group):
        x, fs, _ = kalvo.wavread(wav)
        if fs0 is None:
            fs0 = fs
        if fs != fs0:
            continue
        ref = np.loadtxt(refpath, ndmin=2)
        xs.append(x * 10.0**(gains[k % len(gains)] / 20.0))
        refs.append(ref + [offset, 0.0])
        offset += len(x) / fs
    return np.concatenate(xs), fs0, np.vstack(refs)


# ---------------------------------------------------------------- scoring
def methods_for(x, fs, group, models, peers):
    import kalvo
    out = {}
    for e in fv.ESTIMATORS:
        f0, t = fv.estimate(kalvo, x, fs, e)
        name = "Harvest" if e == "harvest" else "Dio + StoneMask"
        out[name] = (f0, t)
        out[name + " + decision"] = (kalvo.decide_voicing(x, fs, t, f0, fv.FRAME_PERIOD), t)
        feats = fv.features(kalvo, x, fs, t, f0)
        if models is not None and feats is not None:
            intercept, values = models[group]
            out[name + " + decision LOGO"] = (kalvo._kalvo._smooth_voicing(
                feats, f0, fv.FRAME_PERIOD, intercept, values, fv.SWITCH_COST, 0.0), t)
    if "rapt" in peers:
        out["SPTK RAPT"] = sptk_pitch(x, fs, 0)
    if "swipe" in peers:
        out["SPTK SWIPE'"] = sptk_pitch(x, fs, 1)
    if "praat" in peers:
        out["Praat ac"] = praat_pitch(x, fs)
    return out


def score_job(job):
    name, recs, index, group, models, peers, settings = job
    fv.SETTINGS.update(settings)
    if name == "concat":
        x, fs, ref = concatenated(recs, group)
    else:
        x, fs, ref = transformed(name, recs, index)
    scores = {}
    for method, (f0, t) in methods_for(x, fs, group, models, peers).items():
        scores[method] = fv.Score().add(ref[:, 1], at_times(f0, t, ref[:, 0]))
    return name, group, scores


def print_condition(name, results, groups, out=sys.stdout):
    print(f"\n## {name}", file=out)
    print(f"{'method':<34} {'group':<6} {'VDE %':>6} {'V>U':>6} {'U>V':>6} {'GPE %':>6} "
          f"{'FPE c':>6}", file=out)
    methods = list(next(iter(results.values())).keys())
    for m in methods:
        total = fv.Score()
        for g in groups:
            if g in results:
                total.merge(results[g][m])
                if len(results) > 1:
                    print_row(m, g, results[g][m].figures(), out)
        print_row(m, "all", total.figures(), out)
    out.flush()


def print_row(m, g, f, out):
    print(f"{m:<34} {g:<6} {f['vde']:6.2f} {f['vu']:6.2f} {f['uv']:6.2f} {f['gpe']:6.2f} "
          f"{f['fpe']:6.1f}", file=out)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--data", default=fv.DEFAULT_DATA)
    parser.add_argument("--transforms", default=ALL)
    parser.add_argument("--cache", help="analysed clean corpus for the LOGO tables (see fit_voicing)")
    parser.add_argument("--no-logo", action="store_true", help="skip the leave-one-group-out rows")
    parser.add_argument("--no-peers", action="store_true")
    parser.add_argument("-j", "--jobs", type=int, default=min(8, os.cpu_count() or 1))
    fv.add_settings_arguments(parser)
    args = parser.parse_args(argv)
    fv.use_settings(args)
    kalvo = fv.import_kalvo()
    recs = fv.recordings(args.data)
    if not recs:
        sys.exit(f"no recordings with references under {args.data}")
    groups = []
    for r in recs:
        if r[0] not in groups:
            groups.append(r[0])
    models = None
    if not args.no_logo:
        corpus = fv.load_corpus(
            kalvo, args.data, args.cache,
            conditions=fv.CONDITIONS if fv.DEGRADED_WEIGHT > 0 else ("clean",))
        models, _ = fv.held_out_models(kalvo, corpus)
    peers = []
    if not args.no_peers:
        if os.access(SPTK, os.X_OK):
            peers += ["rapt", "swipe"]
        if os.access(PRAAT, os.X_OK) or shutil.which("praat"):
            peers.append("praat")
    print(f"# {len(recs)} recordings, groups {', '.join(groups)}; peers: "
          f"{', '.join(peers) or 'none'}; F0 range of the peers {PEER_RANGE[0]:g}-"
          f"{PEER_RANGE[1]:g} Hz")
    for name in args.transforms.split(","):
        if name.startswith("rate"):
            try:
                import scipy.signal  # noqa: F401
            except ImportError:
                print(f"\n## {name}: skipped (needs SciPy)")
                continue
        if name == "concat":
            jobs = [(name, recs, 0, g, models, peers, fv.SETTINGS) for g in groups]
        else:
            jobs = [(name, recs, i, recs[i][0], models, peers, fv.SETTINGS) for i in range(len(recs))]
        results = {}
        with ProcessPoolExecutor(args.jobs) as pool:
            for _, group, scores in pool.map(score_job, jobs):
                per = results.setdefault(group, {})
                for m, s in scores.items():
                    per.setdefault(m, fv.Score()).merge(s)
        print_condition(name, results, groups)


if __name__ == "__main__":
    main()
