"""F0 estimation bindings: results equal the C library's, shapes and dtypes."""

import numpy as np
import pytest

import kalvo
from conftest import harmonic

DIO_OPTIONS = [
    pytest.param({}, id="defaults"),
    pytest.param({"speed": 3, "frame_period": 2.5}, id="decimated-short-frames"),
    pytest.param({"f0_floor": 90.0, "f0_ceil": 400.0, "channels_in_octave": 4.0}, id="range"),
    pytest.param({"allowed_range": 0.3, "frame_period": 7.3}, id="allowed-range"),
]


@pytest.mark.parametrize("options", DIO_OPTIONS)
def test_dio_equals_library(reference, speech, options):
    x, fs = speech
    f0, t = kalvo.dio(x, fs, **options)
    expected_f0, expected_t = reference.dio(x, fs, **options)
    assert np.array_equal(f0, expected_f0)
    assert np.array_equal(t, expected_t)
    assert np.count_nonzero(f0) > len(f0) // 4  # speech: many voiced frames


HARVEST_OPTIONS = [
    pytest.param({}, id="defaults"),
    pytest.param({"frame_period": 1.0}, id="1ms"),
    pytest.param({"f0_floor": 100.0, "f0_ceil": 300.0, "frame_period": 3.3}, id="range"),
]


@pytest.mark.parametrize("options", HARVEST_OPTIONS)
def test_harvest_equals_library(reference, speech, options):
    x, fs = speech
    x = x[fs // 2 : fs + fs // 4]  # past the leading silence
    f0, t = kalvo.harvest(x, fs, **options)
    expected_f0, expected_t = reference.harvest(x, fs, **options)
    assert f0.dtype == np.float64 and f0.shape == expected_f0.shape
    assert np.array_equal(f0, expected_f0)
    assert np.array_equal(t, expected_t)
    assert np.count_nonzero(f0) > len(f0) // 4


def test_stonemask_equals_library(reference, speech):
    x, fs = speech
    f0, t = kalvo.dio(x, fs)
    assert np.array_equal(kalvo.stonemask(x, f0, t, fs), reference.stonemask(x, f0, t, fs))


@pytest.mark.parametrize(
    "length, fs, frame_period, frames",
    [
        (16000, 16000, 5.0, 201),  # one second: frames at 0 ... 1.0 s
        (1, 16000, 5.0, 1),
        (44100, 44100, 10.0, 101),
        (1000, 8000, 3.0, 42),  # 125 ms / 3 ms = 41.67 -> 41 + 1
    ],
)
def test_dio_frame_grid(length, fs, frame_period, frames):
    f0, t = kalvo.dio(np.zeros(length), fs, frame_period=frame_period)
    assert f0.dtype == np.float64 and t.dtype == np.float64
    assert f0.shape == (frames,) and t.shape == (frames,)
    assert np.array_equal(t, np.arange(frames) * frame_period / 1000.0)
    assert not f0.any()  # silence is unvoiced


def test_estimators_find_a_known_f0():
    fs = 16000
    x = harmonic(150.0, fs, 0.5)
    f0, t = kalvo.dio(x, fs)
    refined = kalvo.stonemask(x, f0, t, fs)
    robust, _ = kalvo.harvest(x, fs)
    inner = slice(10, len(f0) - 10)
    assert np.all(np.abs(f0[inner] - 150.0) < 3.0), f0[inner]
    assert np.all(np.abs(robust[inner] - 150.0) < 3.0), robust[inner]
    # Instantaneous frequency pins a stationary harmonic signal much closer.
    assert np.all(np.abs(refined[inner] - 150.0) < 0.5), refined[inner]


def test_stonemask_empty_contour():
    refined = kalvo.stonemask(np.zeros(100), [], [], 16000)
    assert refined.shape == (0,) and refined.dtype == np.float64
