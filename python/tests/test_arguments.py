"""Argument handling shared by all bindings: conversion of array-likes, and
refusal of bad shapes, lengths and values with an error naming the argument."""

import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import kalvo
from conftest import harmonic, smooth_parameters

FS = 16000


@pytest.fixture(scope="module")
def signal():
    return harmonic(180.0, FS, 0.2)


@pytest.fixture(scope="module")
def frames():
    f0, sp, ap = smooth_parameters(12, 1024, FS, np.random.default_rng(1))
    return f0, sp, ap


def as_float32(a):
    return np.asarray(a, dtype=np.float32)


def strided(a):
    """The same values in a non-contiguous view: every other row of a
    twice-as-large array, with every other column for matrices."""
    a = np.asarray(a, dtype=np.float64)
    big = np.zeros(tuple(2 * n for n in a.shape))
    index = tuple(slice(None, None, 2) for _ in a.shape)
    big[index] = a
    view = big[index]
    assert not view.flags.c_contiguous and not view.flags.f_contiguous
    return view


def as_list(a):
    return np.asarray(a).tolist()


CONVERSIONS = [
    pytest.param(strided, id="non-contiguous"),
    pytest.param(as_list, id="nested-lists"),
    pytest.param(lambda a: np.asarray(a, dtype=">f8"), id="big-endian"),
]


@pytest.mark.parametrize("convert", CONVERSIONS)
def test_array_likes_give_the_float64_result(convert, signal, frames):
    f0, sp, ap = frames
    x = signal
    f0_dio, t = kalvo.dio(x, FS)
    assert all(np.array_equal(a, b) for a, b in zip(kalvo.dio(convert(x), FS), (f0_dio, t)))
    assert np.array_equal(kalvo.harvest(convert(x), FS)[0], kalvo.harvest(x, FS)[0])
    assert np.array_equal(
        kalvo.cheaptrick(convert(x), convert(f0_dio), convert(t), FS),
        kalvo.cheaptrick(x, f0_dio, t, FS),
    )
    assert np.array_equal(
        kalvo.d4c(convert(x), convert(f0_dio), convert(t), FS), kalvo.d4c(x, f0_dio, t, FS)
    )
    assert np.array_equal(
        kalvo.stonemask(convert(x), convert(f0_dio), convert(t), FS),
        kalvo.stonemask(x, f0_dio, t, FS),
    )
    assert np.array_equal(
        kalvo.synthesize(convert(f0), convert(sp), convert(ap), FS),
        kalvo.synthesize(f0, sp, ap, FS),
    )
    coded = kalvo.code_spectral_envelope(sp, FS, 20)
    assert np.array_equal(kalvo.code_spectral_envelope(convert(sp), FS, 20), coded)
    assert np.array_equal(
        kalvo.decode_spectral_envelope(convert(coded), FS, 1024),
        kalvo.decode_spectral_envelope(coded, FS, 1024),
    )
    coded_ap = kalvo.code_aperiodicity(ap, FS)
    assert np.array_equal(kalvo.code_aperiodicity(convert(ap), FS), coded_ap)
    assert np.array_equal(
        kalvo.decode_aperiodicity(convert(coded_ap), FS, 1024),
        kalvo.decode_aperiodicity(coded_ap, FS, 1024),
    )


def test_float32_and_integer_inputs_are_converted(signal, frames):
    f0, sp, ap = frames
    x32 = as_float32(signal)
    assert np.array_equal(kalvo.dio(x32, FS)[0], kalvo.dio(x32.astype(np.float64), FS)[0])
    pcm = (signal * 32767).astype(np.int16)
    assert np.array_equal(kalvo.dio(pcm / 1.0, FS)[0], kalvo.dio(pcm.astype(np.float64), FS)[0])
    y32 = kalvo.synthesize(as_float32(f0), as_float32(sp), as_float32(ap), FS)
    assert y32.dtype == np.float64
    assert np.array_equal(
        y32,
        kalvo.synthesize(
            as_float32(f0).astype(float), as_float32(sp).astype(float), as_float32(ap).astype(float), FS
        ),
    )


def test_inputs_are_not_modified(signal, frames):
    f0, sp, ap = (a.copy() for a in frames)
    x = signal.copy()
    contour, t = kalvo.dio(x, FS)
    kalvo.stonemask(x, contour, t, FS)
    kalvo.synthesize(f0, sp, ap, FS)
    kalvo.code_spectral_envelope(sp, FS, 10)
    assert np.array_equal(x, signal)
    assert all(np.array_equal(a, b) for a, b in zip((f0, sp, ap), frames))


def bad_calls():
    """(call, exception, words the message must contain) rows."""
    x = np.zeros(400)
    f0, sp, ap = smooth_parameters(6, 64, FS, np.random.default_rng(2))
    sp_bad = sp.copy()
    sp_bad[2, 5] = 0.0
    sp_nan = sp.copy()
    sp_nan[1, 1] = np.nan
    ap_nan = ap.copy()
    ap_nan[0, 0] = np.nan
    rows = [
        ("dio 2-D x", lambda: kalvo.dio(np.zeros((2, 100)), FS), ValueError, ["x", "1-D", "(2, 100)"]),
        ("dio scalar x", lambda: kalvo.dio(3.0, FS), ValueError, ["x", "1-D"]),
        ("dio empty x", lambda: kalvo.dio([], FS), ValueError, ["len(x)", "at least 1"]),
        ("dio fs 0", lambda: kalvo.dio(x, 0), ValueError, ["fs"]),
        ("dio frame period 0", lambda: kalvo.dio(x, FS, frame_period=0.0), ValueError, ["frame_period"]),
        ("dio frame period nan", lambda: kalvo.dio(x, FS, frame_period=np.nan), ValueError, ["frame_period"]),
        ("dio floor above ceil", lambda: kalvo.dio(x, FS, f0_floor=500.0, f0_ceil=400.0), ValueError, ["f0_ceil", "f0_floor"]),
        ("dio channels 0", lambda: kalvo.dio(x, FS, channels_in_octave=0.0), ValueError, ["channels_in_octave"]),
        ("dio complex x", lambda: kalvo.dio(np.zeros(10, complex), FS), TypeError, ["x", "complex"]),
        ("dio text x", lambda: kalvo.dio(["a", "b"], FS), TypeError, ["x"]),
        ("dio ragged x", lambda: kalvo.dio([[1.0], [1.0, 2.0]], FS), ValueError, ["x"]),
        ("dio fractional fs", lambda: kalvo.dio(x, 16000.5), ValueError, ["fs", "whole number", "16000.5"]),
        ("dio text fs", lambda: kalvo.dio(x, "16000"), TypeError, ["fs", "str"]),
        ("dio boolean fs", lambda: kalvo.dio(x, True), TypeError, ["fs", "bool"]),
        ("dio infinite fs", lambda: kalvo.dio(x, np.inf), ValueError, ["fs"]),
        ("synthesize length 0", lambda: kalvo.synthesize(f0, sp, ap, FS, length=0), ValueError, ["length", "at least 1"]),
        ("synthesize length 2**31", lambda: kalvo.synthesize(f0, sp, ap, FS, length=2**31), ValueError, ["length"]),
        ("harvest 2-D x", lambda: kalvo.harvest(np.zeros((100, 2)), FS), ValueError, ["x", "1-D"]),
        ("harvest equal range", lambda: kalvo.harvest(x, FS, f0_floor=200.0, f0_ceil=200.0), ValueError, ["f0_ceil", "above"]),
        ("harvest floor too low", lambda: kalvo.harvest(x, FS, f0_floor=1e-4), ValueError, ["f0_floor", "fs"]),
        ("harvest frame period", lambda: kalvo.harvest(x, FS, frame_period=-1.0), ValueError, ["frame_period"]),
        ("cheaptrick t length", lambda: kalvo.cheaptrick(x, np.zeros(5), np.zeros(6), FS), ValueError, ["t", "f0"]),
        ("cheaptrick t nan", lambda: kalvo.cheaptrick(x, np.zeros(2), [0.0, np.nan], FS), ValueError, ["t", "finite"]),
        ("cheaptrick fft size not a power of two", lambda: kalvo.cheaptrick(x, [0.0], [0.0], FS, fft_size=1000), ValueError, ["fft_size", "power of two"]),
        ("cheaptrick fft size too small", lambda: kalvo.cheaptrick(x, [0.0], [0.0], FS, fft_size=64), ValueError, ["fft_size", "3 + 3 * fs / 500"]),
        ("cheaptrick q1 nan", lambda: kalvo.cheaptrick(x, [0.0], [0.0], FS, q1=np.nan), ValueError, ["q1"]),
        ("cheaptrick empty x", lambda: kalvo.cheaptrick([], [0.0], [0.0], FS), ValueError, ["len(x)"]),
        ("d4c fft size 1", lambda: kalvo.d4c(x, [0.0], [0.0], FS, fft_size=1), ValueError, ["fft_size"]),
        ("d4c 2-D f0", lambda: kalvo.d4c(x, np.zeros((1, 1)), [0.0], FS), ValueError, ["f0", "1-D"]),
        ("fft size floor 0", lambda: kalvo.get_cheaptrick_fft_size(FS, 0.0), ValueError, ["f0_floor"]),
        ("fft size floor tiny", lambda: kalvo.get_cheaptrick_fft_size(FS, 1e-9), ValueError, ["f0_floor", "2**30"]),
        ("f0 floor of fft size 2", lambda: kalvo.get_cheaptrick_f0_floor(FS, 2), ValueError, ["fft_size"]),
        ("stonemask t length", lambda: kalvo.stonemask(x, np.zeros(5), np.zeros(4), FS), ValueError, ["t", "f0", "(4,)", "(5,)"]),
        ("stonemask 2-D f0", lambda: kalvo.stonemask(x, np.zeros((5, 1)), np.zeros(5), FS), ValueError, ["f0", "1-D"]),
        ("synthesize one frame", lambda: kalvo.synthesize(f0[:1], sp[:1], ap[:1], FS), ValueError, ["len(f0)", "2"]),
        ("synthesize sp rows", lambda: kalvo.synthesize(f0, sp[:-1], ap[:-1], FS), ValueError, ["sp", "row"]),
        ("synthesize ap shape", lambda: kalvo.synthesize(f0, sp, ap[:, :-1], FS), ValueError, ["ap", "shape"]),
        ("synthesize sp columns", lambda: kalvo.synthesize(f0, sp[:, :-1], ap[:, :-1], FS), ValueError, ["sp", "power-of-two"]),
        ("synthesize sp 1-D", lambda: kalvo.synthesize(f0, sp[0], ap, FS), ValueError, ["sp", "2-D"]),
        ("synthesize zero envelope", lambda: kalvo.synthesize(f0, sp_bad, ap, FS), ValueError, ["sp", "positive", "logarithm"]),
        ("synthesize nan envelope", lambda: kalvo.synthesize(f0, sp_nan, ap, FS), ValueError, ["sp", "finite"]),
        ("synthesize negative envelope", lambda: kalvo.synthesize(f0, -sp, ap, FS), ValueError, ["sp", "positive"]),
        ("synthesize nan ap", lambda: kalvo.synthesize(f0, sp, ap_nan, FS), ValueError, ["ap", "NaN"]),
        ("synthesize inf f0", lambda: kalvo.synthesize(np.full(6, np.inf), sp, ap, FS), ValueError, ["f0", "finite"]),
        ("synthesize frame period", lambda: kalvo.synthesize(f0, sp, ap, FS, frame_period=-5.0), ValueError, ["frame_period"]),
        ("synthesize too long", lambda: kalvo.synthesize(f0, sp, ap, FS, frame_period=1e12), ValueError, ["too long"]),
        ("code sp dimensions 0", lambda: kalvo.code_spectral_envelope(sp, FS, 0), ValueError, ["number_of_dimensions"]),
        ("code sp dimensions above half", lambda: kalvo.code_spectral_envelope(sp, FS, 33), ValueError, ["number_of_dimensions", "32"]),
        ("code sp columns", lambda: kalvo.code_spectral_envelope(sp[:, :30], FS, 4), ValueError, ["sp", "power-of-two"]),
        ("decode sp fft size", lambda: kalvo.decode_spectral_envelope(np.zeros((3, 4)), FS, 100), ValueError, ["fft_size", "power of two"]),
        ("decode sp too many columns", lambda: kalvo.decode_spectral_envelope(np.zeros((3, 40)), FS, 64), ValueError, ["coded", "32"]),
        ("decode ap columns", lambda: kalvo.decode_aperiodicity(np.zeros((3, 2)), FS, 64), ValueError, ["coded", "get_num_aperiodicities", "1"]),
        ("decode ap 1-D", lambda: kalvo.decode_aperiodicity(np.zeros(3), FS, 64), ValueError, ["coded", "2-D"]),
        ("code ap one column", lambda: kalvo.code_aperiodicity(np.zeros((3, 1)), FS), ValueError, ["ap"]),
        ("num aperiodicities fs 0", lambda: kalvo.get_num_aperiodicities(0), ValueError, ["fs"]),
    ]
    return [pytest.param(call, exception, words, id=name) for name, call, exception, words in rows]


@pytest.mark.parametrize("call, exception, words", bad_calls())
def test_bad_arguments_are_refused(call, exception, words):
    with pytest.raises(exception) as info:
        call()
    message = str(info.value)
    for word in words:
        assert word in message, message


def waveform_calls():
    """Every binding that takes a waveform, as a function of x."""
    f0 = np.zeros(5)
    t = np.arange(5) * 0.005
    return [
        pytest.param(lambda x: kalvo.dio(x, FS), id="dio"),
        pytest.param(lambda x: kalvo.harvest(x, FS), id="harvest"),
        pytest.param(lambda x: kalvo.stonemask(x, f0, t, FS), id="stonemask"),
        pytest.param(lambda x: kalvo.cheaptrick(x, f0, t, FS), id="cheaptrick"),
        pytest.param(lambda x: kalvo.d4c(x, f0, t, FS), id="d4c"),
        pytest.param(lambda x: kalvo.analyze(x, FS), id="analyze"),
    ]


def integer_sample_calls():
    """The bindings that take a waveform and refuse integer samples: the
    analyses, decide_voicing (which counts non-finite samples as silence)
    and wavwrite (which stores NaN as 0)."""
    f0 = np.zeros(5)
    t = np.arange(5) * 0.005
    return waveform_calls() + [
        pytest.param(lambda x: kalvo.decide_voicing(x, FS, t, f0), id="decide_voicing"),
        pytest.param(lambda x: kalvo.wavwrite(os.devnull, x, FS), id="wavwrite"),
    ]


@pytest.mark.parametrize("call", waveform_calls())
@pytest.mark.parametrize("bad", [np.nan, np.inf, -np.inf])
def test_non_finite_samples_are_refused(call, bad, signal):
    # One bad sample would otherwise leave every frame unvoiced without a word.
    x = signal.copy()
    x[700] = bad
    with pytest.raises(ValueError, match=r"^x must hold finite samples, but sample 700 is"):
        call(x)


@pytest.mark.parametrize("call", integer_sample_calls())
@pytest.mark.parametrize("dtype", [np.int16, np.int32, np.uint8, np.bool_])
def test_integer_samples_are_refused_with_how_to_scale_them(call, dtype, signal):
    # Unscaled 16-bit PCM resynthesized would clip almost everywhere.
    pcm = (signal * 32767).astype(dtype)
    with pytest.raises(TypeError) as info:
        call(pcm)
    message = str(info.value)
    assert message.startswith("x must hold floating-point samples") and "x / 32768.0" in message
    assert np.dtype(dtype).name in message


def test_wavwrite_still_takes_non_finite_samples(tmp_path):
    path = tmp_path / "y.wav"
    kalvo.wavwrite(path, [np.nan, np.inf, -np.inf, 0.5], FS)
    assert np.array_equal(kalvo.wavread(path)[0], [0.0, 32767 / 32768, -1.0, 16383 / 32768])


def test_integral_float_sampling_rates_are_that_int(signal, frames):
    f0, sp, ap = frames
    x = signal
    contour, t = kalvo.dio(x, FS)
    for rate in (float(FS), np.float64(FS), np.float32(FS), np.int64(FS), np.uint16(FS)):
        assert np.array_equal(kalvo.dio(x, rate)[0], contour)
        assert np.array_equal(kalvo.harvest(x, rate)[0], kalvo.harvest(x, FS)[0])
        assert np.array_equal(kalvo.stonemask(x, contour, t, rate), kalvo.stonemask(x, contour, t, FS))
        assert np.array_equal(kalvo.cheaptrick(x, contour, t, rate), kalvo.cheaptrick(x, contour, t, FS))
        assert np.array_equal(kalvo.d4c(x, contour, t, rate), kalvo.d4c(x, contour, t, FS))
        assert np.array_equal(kalvo.decide_voicing(x, rate, t, contour),
                              kalvo.decide_voicing(x, FS, t, contour))
        assert np.array_equal(kalvo.synthesize(f0, sp, ap, rate), kalvo.synthesize(f0, sp, ap, FS))
        assert np.array_equal(kalvo.code_spectral_envelope(sp, rate, 8), kalvo.code_spectral_envelope(sp, FS, 8))
        assert kalvo.get_cheaptrick_fft_size(rate) == kalvo.get_cheaptrick_fft_size(FS) == 1024
        assert kalvo.get_num_aperiodicities(rate) == 1
        with kalvo.StreamingSynthesizer(rate, 5.0, 1024, 256, 4) as s:
            assert s.fs == FS
    # analyze, written in Python, passes it on.
    assert np.array_equal(kalvo.analyze(x, float(FS))[2], kalvo.analyze(x, FS)[2])


# A view of 2**31 samples that costs no memory: converting or copying it
# would take 16 GB. The run is a child process with an address-space limit
# (unless a sanitizer runtime is preloaded, which needs a large address
# space), so that a copy made before the size check fails instead of taking
# the machine's memory.
HUGE_VIEW_CHILD = textwrap.dedent("""
    import os, resource, sys
    import numpy as np
    import kalvo
    if "asan" not in os.environ.get("LD_PRELOAD", ""):
        resource.setrlimit(resource.RLIMIT_AS, (3 << 30, 3 << 30))
    views = {
        "float32 x": (lambda: kalvo.harvest(np.broadcast_to(np.float32(0), (2**31,)), 16000)),
        "strided x": (lambda: kalvo.dio(np.broadcast_to(0.0, (2**31,)), 16000)),
        "sp rows": (lambda: kalvo.code_spectral_envelope(np.broadcast_to(1.0, (2**31, 5)), 16000, 2)),
        "f0": (lambda: kalvo.synthesize(np.broadcast_to(100.0, (2**31,)), np.ones((2, 5)),
                                         np.ones((2, 5)), 16000)),
    }
    for name, call in views.items():
        try:
            call()
        except ValueError as error:
            assert "too large" in str(error) and "2147483648" in str(error), (name, error)
        else:
            sys.exit(name + ": no error")
    print("refused before copying")
""")


def test_sizes_are_checked_before_any_copy():
    result = subprocess.run([sys.executable, "-c", HUGE_VIEW_CHILD], capture_output=True,
                            text=True, timeout=120, env=dict(os.environ))
    assert result.returncode == 0, result.stderr + result.stdout
    assert result.stdout.strip() == "refused before copying"
