"""Draws the analysis of a WAV file: waveform, spectral envelope with the F0
contour over it, and aperiodicity.

    python3 -m kalvo.plot IN.wav OUT.png [--f0-method dio] [--frame-period 5]
                          [--voicing off]

The F0 drawn is the estimator's contour after decide_voicing, so that breath
and silence the estimator calls voiced show no F0 (--voicing off draws the
estimator's own contour); the envelope and the aperiodicity are analysed
from the estimator's contour either way.

Needs matplotlib (Debian: python3-matplotlib); draws with the Agg backend,
so no display is required.
"""

from __future__ import annotations

import argparse
import sys
from typing import Optional, Sequence

import numpy as np

import kalvo


def draw(x, fs, f0, t, sp, ap, title="", max_frequency=None):
    """Returns a matplotlib Figure of the waveform, the envelope in dB with
    the F0 contour (Hz on the right-hand axis, unvoiced frames left out) over
    it, and the aperiodicity in dB."""
    import matplotlib

    matplotlib.use("Agg")
    from matplotlib.figure import Figure

    fft_size = 2 * (sp.shape[1] - 1)
    top = fs / 2 if max_frequency is None else min(max_frequency, fs / 2)
    extent = (t[0], t[-1] if len(t) > 1 else t[0] + 1e-3, 0.0, fs / 2)

    figure = Figure(figsize=(10, 7.5), constrained_layout=True)
    wave, envelope, aperiodicity = figure.subplots(
        3, 1, sharex=True, gridspec_kw={"height_ratios": [1, 2.2, 1.6]}
    )
    wave.plot(np.arange(len(x)) / fs, x, linewidth=0.5, color="0.25")
    wave.set_ylabel("amplitude")
    wave.set_title(title)

    sp_db = 10 * np.log10(sp.T)
    image = envelope.imshow(
        sp_db, origin="lower", aspect="auto", extent=extent, cmap="magma",
        vmin=sp_db.max() - 80, vmax=sp_db.max(), interpolation="nearest",
    )
    figure.colorbar(image, ax=envelope, label="power (dB)")
    # F0 on its own scale (right axis): on the envelope's axis a speech F0
    # would hug the bottom edge.
    voiced = np.where(f0 > 0, f0, np.nan)
    pitch = envelope.twinx()
    pitch.plot(t, voiced, color="cyan", linewidth=1.8, label="F0")
    f0_top = 1.25 * np.max(f0) if np.any(f0 > 0) else 500.0
    pitch.set_ylim(0, f0_top)
    pitch.set_ylabel("F0 (Hz)", color="tab:cyan")
    pitch.legend(loc="upper right")
    envelope.set_ylim(0, top)
    envelope.set_ylabel("frequency (Hz)")
    envelope.set_title(f"spectral envelope and F0 (fft_size {fft_size})")

    ap_db = 20 * np.log10(np.maximum(ap.T, 1e-6))
    image = aperiodicity.imshow(
        ap_db, origin="lower", aspect="auto", extent=extent, cmap="viridis",
        vmin=-60, vmax=0, interpolation="nearest",
    )
    figure.colorbar(image, ax=aperiodicity, label="aperiodicity (dB)")
    aperiodicity.set_ylim(0, top)
    aperiodicity.set_ylabel("frequency (Hz)")
    aperiodicity.set_xlabel("time (s)")
    aperiodicity.set_title("aperiodicity")
    return figure


def main(argv: Optional[Sequence[str]] = None) -> int:
    parser = argparse.ArgumentParser(
        prog="python3 -m kalvo.plot",
        description="Plot the spectral envelope, the F0 contour and the aperiodicity of a WAV file.",
    )
    parser.add_argument("input", help="monaural integer-PCM WAV file")
    parser.add_argument("output", help="image to write (PNG, or any format matplotlib knows)")
    parser.add_argument("--f0-method", choices=["harvest", "dio"], default="harvest")
    parser.add_argument("--frame-period", type=float, default=5.0, help="ms (default 5)")
    parser.add_argument("--max-frequency", type=float, default=None, help="top of the plots, Hz")
    parser.add_argument("--voicing", choices=["on", "off"], default="on",
                        help="draw the F0 after the voicing decision (default on)")
    args = parser.parse_args(argv)

    try:
        import matplotlib  # noqa: F401
    except ImportError:
        print("kalvo.plot needs matplotlib (Debian: apt install python3-matplotlib)", file=sys.stderr)
        return 2
    try:
        x, fs, _ = kalvo.wavread(args.input)
        f0, t, sp, ap = kalvo.analyze(x, fs, f0_method=args.f0_method, frame_period=args.frame_period)
        if args.voicing == "on":
            f0 = kalvo.decide_voicing(x, fs, t, f0, frame_period=args.frame_period)
    except (OSError, ValueError) as error:
        print(f"{args.input}: {error}", file=sys.stderr)
        return 1
    figure = draw(x, fs, f0, t, sp, ap, title=args.input, max_frequency=args.max_frequency)
    try:
        figure.savefig(args.output, dpi=100)
    except (OSError, ValueError) as error:
        print(f"{args.output}: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
