"""Shared fixtures of the Python test suite.

KALVO_LIBRARY (set by CTest) names the shared C library used for the
bit-for-bit reference checks; without it those tests are skipped. Random
inputs come from a fixed seed, overridable with KALVO_TEST_SEED and printed
in the header of every run.
"""

from __future__ import annotations

import os
import pathlib
import sys

import numpy as np
import pytest

sys.path.insert(0, os.path.dirname(__file__))

import kalvo  # noqa: E402
from reference import Reference  # noqa: E402

EXAMPLES = pathlib.Path(__file__).resolve().parents[2] / "examples"
SEED = int(os.environ.get("KALVO_TEST_SEED", "20240611"))


def pytest_report_header(config):
    return [f"kalvo {kalvo.version()} from {os.path.dirname(kalvo.__file__)}", f"seed {SEED}"]


@pytest.fixture(scope="session")
def reference():
    path = os.environ.get("KALVO_LIBRARY")
    if not path:
        pytest.skip("KALVO_LIBRARY is not set: no C library to compare with")
    return Reference(path)


@pytest.fixture
def rng():
    return np.random.default_rng(SEED)


@pytest.fixture(scope="session")
def speech():
    """(x, fs): the first 1.5 s of a male speech recording at 16 kHz."""
    path = EXAMPLES / "arctic_jmk_a0001_16k.wav"
    if not path.exists():
        pytest.skip(f"{path} is missing")
    x, fs, _ = kalvo.wavread(path)
    return x[: int(1.5 * fs)], fs


@pytest.fixture(scope="session")
def example_wav():
    path = EXAMPLES / "vctk_p225_001_16k.wav"
    if not path.exists():
        pytest.skip(f"{path} is missing")
    return path


def harmonic(f0, fs, seconds, harmonics=8):
    """A harmonic signal of constant F0 with 1/k amplitudes, peak below 1."""
    n = np.arange(int(seconds * fs))
    x = sum(np.sin(2 * np.pi * k * f0 * n / fs) / k for k in range(1, harmonics + 1) if k * f0 < fs / 2)
    return 0.5 * x / np.max(np.abs(x))


def smooth_parameters(frames, fft_size, fs, rng, voiced=True):
    """A plausible (f0, sp, ap) set: a gliding F0 with unvoiced edges, a
    resonant envelope and an aperiodicity rising with frequency."""
    bins = fft_size // 2 + 1
    frequency = np.arange(bins) * fs / fft_size
    f0 = np.linspace(110.0, 160.0, frames) if voiced else np.zeros(frames)
    f0[: frames // 10] = 0.0
    f0[frames - frames // 10 :] = 0.0
    envelope = 1e-4 * (1.0 + 4.0 / (1.0 + ((frequency - 700.0) / 200.0) ** 2)) * np.exp(-frequency / 3000.0)
    sp = envelope[None, :] * (1.0 + 0.2 * rng.random((frames, 1)))
    ap = np.clip(0.05 + frequency[None, :] / (fs / 2) * 0.9 + 0.01 * rng.random((frames, bins)), 0.0, 1.0)
    return f0, sp, ap
