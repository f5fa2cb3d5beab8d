#!/usr/bin/python3
"""Fits the voicing decision's table and scores it, speaker group by group.

    /usr/bin/python3 tools/fit_voicing.py [--data DIR] [--cache FILE]

Needs the kalvo Python package (the build tree's, found automatically under
build/release/python/package, or one on PYTHONPATH) and NumPy. For every
recording of DIR (default ../shared/data/f0truth beside the project) it
runs Harvest and Dio + StoneMask at 5 ms frames and takes the decision's
frame features from the library itself (kalvo._kalvo._voicing_features), so
the fitted table sees exactly what the C code computes. The table is a logistic regression of
"the reference is voiced" on piecewise-linear terms of each feature, over the
frames an estimator calls voiced (both estimators pooled), scored through
the library's own smoothing (kalvo._kalvo._smooth_voicing).

The L2 weight on the table is chosen by leave-one-group-out itself: of
RIDGES, the one whose tables, each fitted without one group, score best on
the groups left out. A held-out group's table is fitted with the weight
chosen that way on the other groups alone (nested), so that no choice sees
the group it is scored on.

It prints, per speaker group, the scores with every group's table fitted on
the other groups (leave-one-group-out, the honest figure), the in-sample
scores of the table fitted on all groups, and that table as C source for
src/voicing.cpp. Scores are taken at every reference frame from the nearest
analysis frame: VDE = frames with the wrong voiced/unvoiced decision (V->U:
reference voiced, decided unvoiced); GPE = frames voiced in both with an F0
more than 20 % off; FPE = standard deviation, in cents, of the F0 error over
the frames voiced in both within 20 %.
"""

from __future__ import annotations

import argparse
import glob
import math
import os
import pathlib
import sys

import numpy as np

ROOT = pathlib.Path(__file__).resolve().parent.parent
DEFAULT_DATA = str(ROOT.parent / "shared" / "data" / "f0truth")
FRAME_PERIOD = 5.0
SWITCH_COST = 2.0
RIDGES = (0.01, 0.03, 0.1, 0.3, 1.0, 3.0, 10.0)  # L2 weights on the knot values (not on the intercept)
ESTIMATORS = ("harvest", "dio")

# The knots must match kVoicingKnots in src/internal/voicing_features.cpp.
ENERGY_KNOTS = (-45.0, -30.0, -15.0, 0.0)
KNOTS = np.array([ENERGY_KNOTS, ENERGY_KNOTS, ENERGY_KNOTS, (-10.0, 0.0, 10.0, 20.0),
                  (0.0, 0.8, 1.6, 2.4), (0.0, 0.8, 1.6, 2.4), (0.0, 0.8, 1.6, 2.4)])
FEATURE_NAMES = ("forward energy", "backward energy", "centred energy", "band ratio",
                 "forward periodicity", "backward periodicity", "centred periodicity")


def import_kalvo():
    try:
        import kalvo  # noqa: F401
    except ImportError:
        sys.path.insert(0, str(ROOT / "build" / "release" / "python" / "package"))
    import kalvo
    return kalvo


def speaker_group(path: str) -> str:
    name = os.path.basename(path)
    return name.split("_")[0] if "_arctic_" in name else name[:2]


def recordings(data: str):
    """(group, wav path, reference path) of every recording, sorted."""
    out = []
    for wav in sorted(glob.glob(os.path.join(data, "*", "*.wav"))):
        if wav.endswith(".egg.wav"):
            continue
        ref = wav[:-4] + ".f0.txt"
        if os.path.exists(ref):
            out.append((speaker_group(wav), wav, ref))
    return out


def estimate(kalvo, x, fs, estimator):
    if estimator == "harvest":
        f0, t = kalvo.harvest(x, fs, frame_period=FRAME_PERIOD)
    else:
        f0, t = kalvo.dio(x, fs, frame_period=FRAME_PERIOD)
        f0 = kalvo.stonemask(x, f0, t, fs)
    return f0, t


def nearest_frames(t_ref, t):
    """Index of the analysis frame nearest to each reference time."""
    step = t[1] - t[0] if len(t) > 1 else 1.0
    return np.clip(np.rint(t_ref / step).astype(int), 0, len(t) - 1)


# Settings of the reference level (None: the library's), see
# VoicingFeatureSettings in src/internal/voicing_features.h.
SETTINGS = dict(local_span=None, minimum_voiced=None, level_drop=None)


def features(kalvo, x, fs, t, f0):
    return kalvo._kalvo._voicing_features(x, fs, t, f0, FRAME_PERIOD, **SETTINGS)


# A study option (--degraded-weight W > 0): fit also on degraded copies, per
# recording one in white noise (SNR 0-20 dB), one in babble of three other
# utterances of the same speaker (0-10 dB; never another group's voice, so the
# held-out group stays unseen) and one with a reverberant tail (RT60 0.2-1 s),
# all seeded, their frames weighted W against a clean frame. Measured: they buy
# 1-3 points of VDE in babble and 0.5 in reverberation for 0.1-0.3 points on
# clean speech, so the shipped table is fitted on the clean recordings only.
CONDITIONS = ("clean", "white", "babble", "reverb")
DEGRADED_WEIGHT = 0.0  # of a degraded copy's frame against a clean one's


def add_at_snr(x, noise, snr_db):
    """x plus noise scaled to snr_db below x's mean power."""
    px, pn = np.mean(x**2), np.mean(noise**2)
    return x + noise * math.sqrt(px / max(pn, 1e-30) / 10.0**(snr_db / 10.0))


def reverberate(x, fs, rt60, seed):
    """x through a direct path and an exponentially decaying noise tail."""
    rng = np.random.default_rng(seed)
    n = max(1, int(rt60 * fs))
    h = 0.15 * rng.standard_normal(n) * np.exp(-6.91 * np.arange(n) / n)  # -60 dB at rt60
    h[0] = 1.0
    size = 1 << int(math.ceil(math.log2(len(x) + n)))
    return np.fft.irfft(np.fft.rfft(x, size) * np.fft.rfft(h, size), size)[:len(x)]


def unit_power_sum(kalvo, paths, length, fs):
    """The recordings at unit power (linearly brought to fs), summed and looped to length."""
    out = np.zeros(length)
    for path in paths:
        y, yfs, _ = kalvo.wavread(path)
        if yfs != fs:
            y = np.interp(np.arange(int(len(y) * fs / yfs)) * yfs / fs, np.arange(len(y)), y)
        out += np.resize(y / (np.sqrt(np.mean(y**2)) + 1e-12), length)
    return out


def degraded(kalvo, recs, index, condition):
    """Recording `index` of recs under a training condition: (x, fs)."""
    x, fs, _ = kalvo.wavread(recs[index][1])
    rng = np.random.default_rng([index, CONDITIONS.index(condition)])
    if condition == "white":
        x = add_at_snr(x, rng.standard_normal(len(x)), rng.uniform(0.0, 20.0))
    elif condition == "babble":
        same = [r[1] for k, r in enumerate(recs) if r[0] == recs[index][0] and k != index]
        picks = [same[k] for k in rng.permutation(len(same))[:3]] if same else []
        if picks:
            x = add_at_snr(x, unit_power_sum(kalvo, picks, len(x), fs), rng.uniform(0.0, 10.0))
    elif condition == "reverb":
        x = reverberate(x, fs, rng.uniform(0.2, 1.0), int(rng.integers(1 << 30)))
    return x, fs


def analyse_file(kalvo, x, fs, ref, estimators=ESTIMATORS):
    """Per estimator: contour and the reference's frame indices."""
    out = {}
    for e in estimators:
        f0, t = estimate(kalvo, x, fs, e)
        out[e] = dict(f0=f0, t=t, index=nearest_frames(ref[:, 0], t))
    return out


def _analyse_recording(job):
    recs, index, condition = job
    kalvo = import_kalvo()
    group, wav, refpath = recs[index]
    x, fs = degraded(kalvo, recs, index, condition)
    ref = np.loadtxt(refpath, ndmin=2)
    item = dict(group=group, name=os.path.basename(wav), index=index, condition=condition,
                ref=ref)
    item.update(analyse_file(kalvo, x, fs, ref))
    return item


def load_corpus(kalvo, data, cache=None, jobs=8, conditions=CONDITIONS):
    """Contours of every recording under every condition (cached in `cache`
    when given), with the library's features."""
    recs = recordings(data)
    corpus = []
    if cache and os.path.exists(cache):
        with open(cache, "rb") as f:
            corpus = list(np.load(f, allow_pickle=True)["corpus"])
    if not set(conditions) <= {item["condition"] for item in corpus}:
        from concurrent.futures import ProcessPoolExecutor
        jobs_list = [(recs, i, c) for c in conditions for i in range(len(recs))]
        with ProcessPoolExecutor(jobs) as pool:
            corpus = list(pool.map(_analyse_recording, jobs_list))
        if cache:
            with open(cache, "wb") as f:
                np.savez(f, corpus=np.array(corpus, dtype=object))
    corpus = [item for item in corpus if item["condition"] in conditions]
    for item in corpus:
        x, fs = degraded(kalvo, recs, item["index"], item["condition"])
        for e in ESTIMATORS:
            r = item[e]
            r["features"] = features(kalvo, x, fs, r["t"], r["f0"])
    return corpus


def basis(features):
    """Design matrix: a column of ones, then the 3 free knot terms per feature."""
    cols = [np.ones(len(features))]
    for f in range(KNOTS.shape[0]):
        for j in range(1, KNOTS.shape[1]):
            unit = np.zeros(KNOTS.shape[1])
            unit[j] = 1.0
            cols.append(np.interp(features[:, f], KNOTS[f], unit))
    return np.column_stack(cols)


def training_frames(corpus):
    """Design matrix, labels and weights over the estimator-voiced reference frames."""
    rows, labels, weights = [], [], []
    for item in corpus:
        weight = 1.0 if item["condition"] == "clean" else DEGRADED_WEIGHT
        ref_voiced = item["ref"][:, 1] > 0
        for e in ESTIMATORS:
            r = item[e]
            f0 = r["f0"][r["index"]]
            keep = f0 > 0
            rows.append(r["features"][r["index"]][keep])
            labels.append(ref_voiced[keep])
            weights.append(np.full(int(np.sum(keep)), weight))
    return basis(np.vstack(rows)), np.concatenate(labels).astype(float), np.concatenate(weights)


def logistic_fit(design, labels, weights, ridge, iterations=50):
    """Newton's method on the penalised, weighted log-likelihood."""
    w = np.zeros(design.shape[1])
    penalty = np.full(design.shape[1], ridge)
    penalty[0] = 0.0
    for _ in range(iterations):
        z = design @ w
        p = 1.0 / (1.0 + np.exp(-z))
        gradient = design.T @ (weights * (labels - p)) - penalty * w
        hessian = (design * (weights * p * (1 - p))[:, None]).T @ design + np.diag(penalty)
        step = np.linalg.solve(hessian, gradient)
        w += step
        if np.max(np.abs(step)) < 1e-9:
            break
    return w


def to_model(w, digits=3):
    """(intercept, features x knots values) rounded to `digits` significant digits."""
    def r(v):
        return float(f"{v:.{digits}g}")
    values = np.zeros(KNOTS.shape)
    values[:, 1:] = np.array([r(v) for v in w[1:]]).reshape(KNOTS.shape[0], KNOTS.shape[1] - 1)
    return r(w[0]), values


def fit(corpus, ridge):
    design, labels, weights = training_frames(corpus)
    return to_model(logistic_fit(design, labels, weights, ridge))


def logo_error(kalvo, corpus, ridge):
    """Wrong frames / frames over the clean recordings of every group, each
    decided by a table fitted on the other groups with this L2 weight."""
    wrong = total = 0
    for g in group_names(corpus):
        model = fit([c for c in corpus if c["group"] != g], ridge)
        for item in corpus:
            if item["group"] != g or item["condition"] != "clean":
                continue
            ref_voiced = item["ref"][:, 1] > 0
            for e in ESTIMATORS:
                r = item[e]
                decided = decide(kalvo, r, model)[r["index"]] > 0
                wrong += int(np.sum(decided != ref_voiced))
                total += len(ref_voiced)
    return wrong / max(total, 1)


def choose_ridge(kalvo, corpus, ridges=RIDGES):
    """The L2 weight of `ridges` with the fewest wrong frames left out
    (leave-one-group-out within corpus); ties go to the larger weight."""
    if len(group_names(corpus)) < 2:
        return max(ridges)
    errors = {ridge: logo_error(kalvo, corpus, ridge) for ridge in ridges}
    return min(sorted(ridges, reverse=True), key=lambda ridge: errors[ridge])


def held_out_models(kalvo, corpus, ridges=RIDGES):
    """Per group, the table fitted on the other groups with the weight those
    groups choose on their own (nested leave-one-group-out); and the weights."""
    models, chosen = {}, {}
    for g in group_names(corpus):
        others = [c for c in corpus if c["group"] != g]
        chosen[g] = choose_ridge(kalvo, others, ridges)
        models[g] = fit(others, chosen[g])
    return models, chosen


def decide(kalvo, r, model, bias=0.0):
    intercept, values = model
    return kalvo._kalvo._smooth_voicing(r["features"], r["f0"], FRAME_PERIOD, intercept, values,
                                        SWITCH_COST, bias)


class Score:
    """Frame counts behind VDE, GPE and FPE."""

    def __init__(self):
        self.frames = self.vu = self.uv = self.both = self.gross = 0
        self.cents = []

    def add(self, ref_f0, est_f0):
        rv, ev = ref_f0 > 0, est_f0 > 0
        self.frames += len(ref_f0)
        self.vu += int(np.sum(rv & ~ev))
        self.uv += int(np.sum(~rv & ev))
        both = rv & ev
        ratio = est_f0[both] / ref_f0[both]
        gross = np.abs(ratio - 1.0) > 0.2
        self.both += int(np.sum(both))
        self.gross += int(np.sum(gross))
        self.cents.append(1200.0 * np.log2(ratio[~gross]))
        return self

    def merge(self, other):
        for k in ("frames", "vu", "uv", "both", "gross"):
            setattr(self, k, getattr(self, k) + getattr(other, k))
        self.cents += other.cents
        return self

    def figures(self):
        cents = np.concatenate(self.cents) if self.cents else np.zeros(0)
        n = max(self.frames, 1)
        return dict(vde=100.0 * (self.vu + self.uv) / n, vu=100.0 * self.vu / n,
                    uv=100.0 * self.uv / n, gpe=100.0 * self.gross / max(self.both, 1),
                    fpe=float(np.std(cents)) if len(cents) else float("nan"))


def group_names(corpus):
    order = []
    for item in corpus:
        if item["group"] not in order:
            order.append(item["group"])
    return order


def evaluate(kalvo, corpus, models, bias=0.0):
    """Scores per (estimator, decided?) and group; models maps group -> model (or None: raw)."""
    table = {}
    for e in ESTIMATORS:
        for decided in (False, True):
            per_group = {}
            for item in corpus:
                r = item[e]
                f0 = decide(kalvo, r, models[item["group"]], bias) if decided else r["f0"]
                s = Score().add(item["ref"][:, 1], f0[r["index"]])
                per_group.setdefault(item["group"], Score()).merge(s)
            table[(e, decided)] = per_group
    return table


def print_table(title, table, groups, out=sys.stdout):
    print(f"\n{title}", file=out)
    print(f"{'method':<28} {'group':<6} {'VDE %':>6} {'V>U':>6} {'U>V':>6} {'GPE %':>6} "
          f"{'FPE c':>6}", file=out)
    for (e, decided), per_group in table.items():
        label = ("Harvest" if e == "harvest" else "Dio + StoneMask") + (" + decision" if decided
                                                                        else "")
        total = Score()
        for g in groups:
            total.merge(per_group[g])
            print_row(label, g, per_group[g].figures(), out)
        print_row(label, "all", total.figures(), out)


def print_row(label, group, f, out=sys.stdout):
    print(f"{label:<28} {group:<6} {f['vde']:6.2f} {f['vu']:6.2f} {f['uv']:6.2f} {f['gpe']:6.2f} "
          f"{f['fpe']:6.1f}", file=out)


def c_source(model):
    intercept, values = model
    rows = ",\n     ".join(
        "{" + ", ".join(f"{v:.3g}" for v in values[f]) + "}" for f in range(values.shape[0]))
    return (f"const VoicingModel kDefaultVoicingModel = {{\n    {intercept:.3g},\n    {{{rows}}},\n"
            f"    {SWITCH_COST}}};")


def add_settings_arguments(parser):
    parser.add_argument("--degraded-weight", type=float, help="study: also fit on degraded copies at this weight (default 0: clean only)")
    parser.add_argument("--local-span", type=float, help="study: reference window, s each side")
    parser.add_argument("--minimum-voiced", type=float, help="study: voiced s a window needs")
    parser.add_argument("--level-drop", type=float, help="study: dB the local level may drop")


def use_settings(args):
    global DEGRADED_WEIGHT
    if args.degraded_weight is not None:
        DEGRADED_WEIGHT = args.degraded_weight
    SETTINGS.update(local_span=args.local_span, minimum_voiced=args.minimum_voiced,
                    level_drop=args.level_drop)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--data", default=DEFAULT_DATA, help="f0truth directory")
    parser.add_argument("--cache", help="store/reuse the analysed corpus in this .npz file")
    parser.add_argument("--bias", type=float, default=0.0, help="bias of the scored decision")
    parser.add_argument("--ridge", type=float, help="study: this L2 weight instead of the chosen one")
    add_settings_arguments(parser)
    args = parser.parse_args(argv)
    use_settings(args)
    kalvo = import_kalvo()
    corpus = load_corpus(kalvo, args.data, args.cache,
                         conditions=CONDITIONS if DEGRADED_WEIGHT > 0 else ("clean",))
    if not corpus:
        sys.exit(f"no recordings with references under {args.data}")
    groups = group_names(corpus)
    ridges = RIDGES if args.ridge is None else (args.ridge,)
    held_out, chosen = held_out_models(kalvo, corpus, ridges)
    ridge = choose_ridge(kalvo, corpus, ridges)
    final = fit(corpus, ridge)
    print("L2 weight chosen without each group: " +
          ", ".join(f"{g} {chosen[g]:g}" for g in groups) + f"; on all groups: {ridge:g}")
    corpus = [c for c in corpus if c["condition"] == "clean"]
    print_table("Leave-one-group-out (each group scored with the table fitted on the others)",
                evaluate(kalvo, corpus, held_out, args.bias), groups)
    print_table("In-sample (the table fitted on all groups)",
                evaluate(kalvo, corpus, {g: final for g in groups}, args.bias), groups)
    print("\nTable for src/voicing.cpp (all groups):")
    print(c_source(final))


if __name__ == "__main__":
    main()
