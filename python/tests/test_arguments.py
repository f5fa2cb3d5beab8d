"""Argument handling shared by all bindings: conversion of array-likes, and
refusal of bad shapes, lengths and values with an error naming the argument."""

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
        ("dio float fs", lambda: kalvo.dio(x, 16000.0), TypeError, []),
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
