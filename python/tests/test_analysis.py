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


@pytest.mark.parametrize(
    "fs, options",
    [
        pytest.param(16000, {}, id="16k-defaults"),
        pytest.param(16000, {"q1": 0.0, "fft_size": 2048}, id="16k-larger-fft"),
        pytest.param(16000, {"f0_floor": 150.0}, id="16k-higher-floor"),
    ],
)
def test_cheaptrick_and_d4c_equal_library(reference, speech, fs, options):
    x, _ = speech
    f0, t = kalvo.dio(x, fs)
    f0 = kalvo.stonemask(x, f0, t, fs)
    sp = kalvo.cheaptrick(x, f0, t, fs, **options)
    fft_size = options.get("fft_size") or reference.cheaptrick_fft_size(fs, options.get("f0_floor", 71.0))
    assert sp.shape == (len(f0), fft_size // 2 + 1) and sp.dtype == np.float64
    assert np.array_equal(sp, reference.cheaptrick(x, f0, t, fs, q1=options.get("q1", -0.15), fft_size=fft_size))
    assert np.all(sp > 0)
    ap = kalvo.d4c(x, f0, t, fs, fft_size=fft_size)
    assert ap.shape == sp.shape
    assert np.array_equal(ap, reference.d4c(x, f0, t, fs, fft_size))
    assert np.array_equal(kalvo.d4c(x, f0, t, fs, threshold=0.5, fft_size=fft_size),
                          reference.d4c(x, f0, t, fs, fft_size, threshold=0.5))


@pytest.mark.parametrize("fs, fft_size", [(16000, 1024), (44100, 2048), (48000, 2048), (8000, 512)])
def test_fft_size_and_floor(reference, fs, fft_size):
    assert kalvo.get_cheaptrick_fft_size(fs) == fft_size == reference.cheaptrick_fft_size(fs)
    assert kalvo.get_cheaptrick_f0_floor(fs, fft_size) == 3.0 * fs / (fft_size - 3)
    assert kalvo.get_cheaptrick_fft_size(fs, 300.0) == reference.cheaptrick_fft_size(fs, 300.0)


def test_d4c_default_rows_line_up_with_cheaptrick():
    fs = 22050
    x = harmonic(200.0, fs, 0.3)
    f0, t = kalvo.harvest(x, fs)
    sp = kalvo.cheaptrick(x, f0, t, fs)
    ap = kalvo.d4c(x, f0, t, fs)
    assert sp.shape == ap.shape == (len(f0), kalvo.get_cheaptrick_fft_size(fs) // 2 + 1)
    assert np.all((ap > 0) & (ap <= 1))


def test_empty_contour():
    x = np.zeros(1000)
    assert kalvo.cheaptrick(x, [], [], 16000).shape == (0, 513)
    assert kalvo.d4c(x, [], [], 16000, fft_size=256).shape == (0, 129)


def test_analyze_is_the_chain_of_calls(speech):
    x, fs = speech
    for method, estimate, refine in (("harvest", kalvo.harvest, False), ("dio", kalvo.dio, True)):
        f0, t, sp, ap = kalvo.analyze(x, fs, f0_method=method, frame_period=4.0)
        expected_f0, expected_t = estimate(x, fs, frame_period=4.0)
        if refine:
            expected_f0 = kalvo.stonemask(x, expected_f0, expected_t, fs)
        assert np.array_equal(f0, expected_f0) and np.array_equal(t, expected_t)
        assert np.array_equal(sp, kalvo.cheaptrick(x, f0, t, fs))
        assert np.array_equal(ap, kalvo.d4c(x, f0, t, fs))
    f0, t, sp, ap = kalvo.analyze(x, fs, f0_method="dio", refine_f0=False, fft_size=2048)
    assert np.array_equal(f0, kalvo.dio(x, fs)[0]) and sp.shape[1] == ap.shape[1] == 1025
    with pytest.raises(ValueError, match="f0_method"):
        kalvo.analyze(x, fs, f0_method="yin")


def test_resynthesis_of_the_analysis(speech):
    x, fs = speech
    f0, t, sp, ap = kalvo.analyze(x, fs)
    y = kalvo.synthesize(f0, sp, ap, fs)
    assert abs(len(y) - len(x)) <= fs * 5 // 1000
    # Loose identity: the resynthesis keeps the level of the input.
    n = min(len(x), len(y))
    assert 0.3 < np.std(y[:n]) / np.std(x[:n]) < 3.0
