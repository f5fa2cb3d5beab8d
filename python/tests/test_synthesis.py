"""Offline synthesis binding: output length, equality with the C library,
reproducibility."""

import math

import numpy as np
import pytest

import kalvo
from conftest import smooth_parameters


@pytest.mark.parametrize(
    "frames, frame_period, fs, fft_size",
    [
        (201, 5.0, 16000, 1024),  # one second and one sample
        (40, 5.3, 16000, 1024),  # 39 * 84.8 = 3307.2 -> 3307 + 1
        (2, 1.0, 8000, 256),  # the shortest contour: 8 + 1 samples
        (25, 10.0, 44100, 2048),
        (30, 5.0, 16000, 2),  # the smallest envelope: two bins
    ],
)
def test_synthesize_length_and_library_equality(reference, rng, frames, frame_period, fs, fft_size):
    f0, sp, ap = smooth_parameters(frames, fft_size, fs, rng)
    y = kalvo.synthesize(f0, sp, ap, fs, frame_period)
    length = math.floor((frames - 1) * frame_period * fs / 1000) + 1
    assert y.dtype == np.float64 and y.shape == (length,)
    assert np.array_equal(y, reference.synthesis(f0, sp, ap, fs, frame_period, length))
    assert np.all(np.isfinite(y))


def test_synthesize_is_reproducible_whatever_ran_before(rng):
    f0, sp, ap = smooth_parameters(60, 512, 16000, rng)
    first = kalvo.synthesize(f0, sp, ap, 16000)
    # Streaming draws from the generator without reseeding it.
    with kalvo.StreamingSynthesizer(16000, 5.0, 512, 256, 4) as s:
        s.add_parameters(f0, sp, ap)
        while s.synthesize() is not None:
            pass
    assert np.array_equal(kalvo.synthesize(f0, sp, ap, 16000), first)
    assert np.abs(first).max() > 0


def test_unvoiced_contour_gives_noise_only(rng):
    f0, sp, ap = smooth_parameters(40, 512, 16000, rng, voiced=False)
    y = kalvo.synthesize(f0, sp, ap, 16000)
    assert np.abs(y).max() > 0 and np.all(np.isfinite(y))


@pytest.mark.parametrize("length", [1, 2, 700, 1601, 3000])
def test_synthesize_length_chooses_the_output_samples(reference, rng, length):
    # 9 frames of 5 ms at 16 kHz cover 641 samples; the longer outputs run
    # past the last frame.
    f0, sp, ap = smooth_parameters(9, 256, 16000, rng)
    y = kalvo.synthesize(f0, sp, ap, 16000, length=length)
    assert y.shape == (length,) and np.all(np.isfinite(y))
    assert np.array_equal(y, reference.synthesis(f0, sp, ap, 16000, 5.0, length))
    # The start of a longer synthesis, away from the cut pulses.
    longer = kalvo.synthesize(f0, sp, ap, 16000, length=length + 2000)
    keep = max(0, length - 256 - 200)
    assert np.array_equal(y[:keep], longer[:keep])


def test_synthesize_length_default_is_through_the_last_frame(rng):
    f0, sp, ap = smooth_parameters(9, 256, 16000, rng)
    assert np.array_equal(kalvo.synthesize(f0, sp, ap, 16000),
                          kalvo.synthesize(f0, sp, ap, 16000, length=8 * 80 + 1))
