"""Codec bindings: equality with the C library, shapes, the flat-spectrum
identity and empty inputs."""

import numpy as np
import pytest

import kalvo
from conftest import smooth_parameters


@pytest.mark.parametrize(
    "fs, fft_size, dimensions",
    [(16000, 1024, 40), (48000, 2048, 60), (8000, 256, 1), (22050, 64, 32)],
)
def test_codec_equals_library(reference, rng, fs, fft_size, dimensions):
    _, sp, ap = smooth_parameters(15, fft_size, fs, rng)
    coded_sp = kalvo.code_spectral_envelope(sp, fs, dimensions)
    assert coded_sp.shape == (15, dimensions) and coded_sp.dtype == np.float64
    assert np.array_equal(coded_sp, reference.code_spectral_envelope(sp, fs, dimensions))
    decoded_sp = kalvo.decode_spectral_envelope(coded_sp, fs, fft_size)
    assert decoded_sp.shape == sp.shape
    assert np.array_equal(decoded_sp, reference.decode_spectral_envelope(coded_sp, fs, fft_size))

    bands = kalvo.get_num_aperiodicities(fs)
    assert bands == reference.num_aperiodicities(fs)
    coded_ap = kalvo.code_aperiodicity(ap, fs)
    assert coded_ap.shape == (15, bands)
    assert np.array_equal(coded_ap, reference.code_aperiodicity(ap, fs))
    decoded_ap = kalvo.decode_aperiodicity(coded_ap, fs, fft_size)
    assert decoded_ap.shape == ap.shape
    assert np.array_equal(decoded_ap, reference.decode_aperiodicity(coded_ap, fs, fft_size))


@pytest.mark.parametrize("fs, bands", [(1, 0), (8000, 0), (12000, 1), (16000, 1), (18000, 2), (44100, 5), (96000, 5)])
def test_number_of_aperiodicities(fs, bands):
    assert kalvo.get_num_aperiodicities(fs) == bands


def test_flat_envelope_codes_to_its_logarithm():
    sp = np.full((3, 513), 2.5e-3)
    coded = kalvo.code_spectral_envelope(sp, 16000, 24)
    # The cosine transform of a constant: rounding of a 512-point transform.
    assert np.allclose(coded[:, 0], np.log(2.5e-3), rtol=0, atol=1e-12)
    assert np.allclose(coded[:, 1:], 0.0, rtol=0, atol=1e-12)
    assert np.allclose(kalvo.decode_spectral_envelope(coded, 16000, 1024), 2.5e-3, rtol=1e-11)


def test_empty_inputs_give_empty_outputs():
    assert kalvo.code_spectral_envelope(np.ones((0, 513)), 16000, 10).shape == (0, 10)
    assert kalvo.decode_spectral_envelope(np.ones((0, 10)), 16000, 1024).shape == (0, 513)
    assert kalvo.code_aperiodicity(np.ones((0, 513)), 16000).shape == (0, 1)
    assert kalvo.decode_aperiodicity(np.ones((0, 1)), 16000, 1024).shape == (0, 513)
    # No bands below 12 kHz: nothing to code, and decoding gives the dB ramp.
    assert kalvo.code_aperiodicity(np.ones((4, 129)), 8000).shape == (4, 0)
    ramp = kalvo.decode_aperiodicity(np.ones((4, 0)), 8000, 256)
    assert ramp.shape == (4, 129) and ramp[0, 0] == pytest.approx(1e-3)
