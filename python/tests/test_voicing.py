"""decide_voicing and analyze(voicing=True): the binding equals the C
library bit for bit, the contract holds, and arguments are checked."""

import numpy as np
import pytest

import kalvo


@pytest.mark.parametrize("estimator", ["harvest", "dio"])
@pytest.mark.parametrize("frame_period, bias", [(5.0, 0.0), (2.5, 1.0), (10.0, -0.5)])
def test_decide_voicing_equals_library(reference, speech, estimator, frame_period, bias):
    x, fs = speech
    f0, t = getattr(kalvo, estimator)(x, fs, frame_period=frame_period)
    decided = kalvo.decide_voicing(x, fs, t, f0, frame_period=frame_period, bias=bias)
    expected = reference.decide_voicing(x, fs, t, f0, frame_period, bias)
    np.testing.assert_array_equal(decided, expected)
    # It only unvoices, and it does unvoice something of real speech.
    assert np.all((decided == 0.0) | (decided == f0))
    assert 0 < np.count_nonzero(decided) < np.count_nonzero(f0)


def test_inputs_as_lists_and_other_dtypes(speech):
    x, fs = speech
    f0, t = kalvo.dio(x, fs)
    expected = kalvo.decide_voicing(x, fs, t, f0)
    np.testing.assert_array_equal(
        kalvo.decide_voicing(x.astype(np.float32).astype(np.float64), fs, list(t), list(f0)),
        kalvo.decide_voicing(x.astype(np.float32), fs, t, f0))
    assert kalvo.decide_voicing(x, fs, t, f0, 5.0, 0.0).tolist() == expected.tolist()


def test_analyze_with_voicing(reference, speech):
    x, fs = speech
    f0, t, sp, ap = kalvo.analyze(x, fs, voicing=True)
    own, _, _, ap_own = kalvo.analyze(x, fs)
    np.testing.assert_array_equal(f0, reference.decide_voicing(x, fs, t, own))
    # The envelope and the aperiodicity follow the decided contour: a frame
    # it unvoiced has the unvoiced aperiodicity row.
    unvoiced = (f0 == 0.0) & (own > 0.0)
    assert np.any(unvoiced)
    assert np.all(ap[unvoiced] > 0.999)
    assert not np.all(ap_own[unvoiced] > 0.999)


@pytest.mark.parametrize(
    "arguments, message",
    [
        (dict(x=[]), "len\\(x\\)"),
        (dict(fs=0), "fs"),
        (dict(t=[0.0, 0.005]), "same length"),
        (dict(frame_period=0.0), "frame_period"),
        (dict(frame_period=float("nan")), "frame_period"),
        (dict(bias=float("nan")), "bias"),
        (dict(x=np.zeros((2, 100))), "x"),
    ],
)
def test_arguments_are_checked(arguments, message):
    good = dict(x=np.zeros(1600), fs=16000, t=np.arange(3) * 0.005, f0=[100.0, 0.0, 120.0])
    good.update(arguments)
    with pytest.raises(ValueError, match=message):
        kalvo.decide_voicing(**good)


def test_edges():
    # An empty contour gives an empty result; NaN samples count as silence.
    assert kalvo.decide_voicing(np.zeros(100), 16000, [], []).shape == (0,)
    x = np.sin(2 * np.pi * 200 * np.arange(8000) / 16000)
    x[4000] = np.nan
    t = np.arange(101) * 0.005
    out = kalvo.decide_voicing(x, 16000, t, np.full(101, 200.0))
    assert np.all((out == 0.0) | (out == 200.0))
    assert np.count_nonzero(out) > 80
