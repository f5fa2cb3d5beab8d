"""Reference results straight from the C library (libkalvo.so through ctypes).

The bindings are compared with these bit for bit: both run the same object
code, so any difference comes from how the bindings prepare arguments
(conversions, row tables, options, output sizes). This module does not use
the kalvo package at all.
"""

from __future__ import annotations

import ctypes
from ctypes import POINTER, c_char_p, c_double, c_int, c_void_p

import numpy as np

c_double_p = POINTER(c_double)
c_double_pp = POINTER(c_double_p)


class DioOption(ctypes.Structure):
    _fields_ = [
        ("f0_floor", c_double),
        ("f0_ceil", c_double),
        ("channels_in_octave", c_double),
        ("frame_period", c_double),
        ("speed", c_int),
        ("allowed_range", c_double),
    ]


class HarvestOption(ctypes.Structure):
    _fields_ = [("f0_floor", c_double), ("f0_ceil", c_double), ("frame_period", c_double)]


class CheapTrickOption(ctypes.Structure):
    _fields_ = [("q1", c_double), ("f0_floor", c_double), ("fft_size", c_int)]


class D4COption(ctypes.Structure):
    _fields_ = [("threshold", c_double)]


class VoicingOption(ctypes.Structure):
    _fields_ = [("bias", c_double)]


class KalvoSynthesizer(ctypes.Structure):
    # The record's fields in their C order; only the first few are read here,
    # the rest are declared so that the storage has the C size.
    _fields_ = [
        ("fs", c_int),
        ("frame_period", c_double),
        ("buffer_size", c_int),
        ("number_of_slots", c_int),
        ("fft_size", c_int),
        ("output_buffer", c_double_p),
        ("pulse_block", c_int),
        ("pulse_in_block", c_int),
        ("dc_remover", c_void_p),
        ("block_frame_count", c_void_p),
        ("block_first_frame", c_void_p),
        ("block_spectrogram", c_void_p),
        ("block_aperiodicity", c_void_p),
        ("oldest_block", c_int),
        ("blocks_added", c_int),
        ("synthesized_samples", c_int),
        ("has_previous_block", c_int),
        ("previous_phase", c_double),
        ("previous_f0", c_double),
        ("last_pulse_sample", c_int),
        ("last_frame", c_int),
        ("block_voicing", c_void_p),
        ("block_pulse_times", c_void_p),
        ("block_pulse_samples", c_void_p),
        ("block_pulse_count", c_void_p),
        ("segment", c_void_p),
        ("minimum_phase_work", c_void_p),
        ("inverse_fft_work", c_void_p),
        ("forward_fft_work", c_void_p),
    ]


def _vector(a):
    return np.ascontiguousarray(a, dtype=np.float64)


def _ptr(a):
    return a.ctypes.data_as(c_double_p)


def _rows(matrix):
    """A double** table over the rows of a C-contiguous float64 matrix."""
    table = (c_double_p * matrix.shape[0])()
    for i in range(matrix.shape[0]):
        table[i] = _ptr(matrix[i])
    return table


class Reference:
    def __init__(self, path: str):
        lib = ctypes.CDLL(path)
        self.lib = lib
        self._declare("InitializeDioOption", None, [POINTER(DioOption)])
        self._declare("GetSamplesForDIO", c_int, [c_int, c_int, c_double])
        self._declare(
            "Dio", None, [c_double_p, c_int, c_int, POINTER(DioOption), c_double_p, c_double_p]
        )
        self._declare(
            "StoneMask", None, [c_double_p, c_int, c_int, c_double_p, c_double_p, c_int, c_double_p]
        )
        self._declare(
            "Synthesis",
            None,
            [c_double_p, c_int, c_double_pp, c_double_pp, c_int, c_double, c_int, c_int, c_double_p],
        )
        self._declare(
            "DecideVoicing",
            None,
            [
                c_double_p, c_int, c_int, c_double_p, c_double_p, c_int, c_double,
                POINTER(VoicingOption), c_double_p,
            ],
        )
        self._declare("randn_reseed", None, [])
        self._declare(
            "InitializeSynthesizer",
            None,
            [c_int, c_double, c_int, c_int, c_int, POINTER(KalvoSynthesizer)],
        )
        self._declare(
            "AddParameters",
            c_int,
            [c_double_p, c_int, c_double_pp, c_double_pp, POINTER(KalvoSynthesizer)],
        )
        self._declare("Synthesis2", c_int, [POINTER(KalvoSynthesizer)])
        self._declare("IsLocked", c_int, [POINTER(KalvoSynthesizer)])
        self._declare("DestroySynthesizer", None, [POINTER(KalvoSynthesizer)])
        self._declare("GetNumberOfAperiodicities", c_int, [c_int])
        self._declare("CodeAperiodicity", None, [c_double_pp, c_int, c_int, c_int, c_double_pp])
        self._declare("DecodeAperiodicity", None, [c_double_pp, c_int, c_int, c_int, c_double_pp])
        self._declare(
            "CodeSpectralEnvelope", None, [c_double_pp, c_int, c_int, c_int, c_int, c_double_pp]
        )
        self._declare(
            "DecodeSpectralEnvelope", None, [c_double_pp, c_int, c_int, c_int, c_int, c_double_pp]
        )
        self._declare("GetAudioLength", c_int, [c_char_p])
        self._declare("wavread", None, [c_char_p, POINTER(c_int), POINTER(c_int), c_double_p])
        self._declare("getKalvoLibraryInfo", c_char_p, [])
        self.has_harvest = hasattr(lib, "Harvest")
        if self.has_harvest:
            self._declare("InitializeHarvestOption", None, [POINTER(HarvestOption)])
            self._declare("GetSamplesForHarvest", c_int, [c_int, c_int, c_double])
            self._declare(
                "Harvest",
                None,
                [c_double_p, c_int, c_int, POINTER(HarvestOption), c_double_p, c_double_p],
            )
        self.has_spectral = hasattr(lib, "CheapTrick") and hasattr(lib, "D4C")
        if self.has_spectral:
            self._declare("InitializeCheapTrickOption", None, [c_int, POINTER(CheapTrickOption)])
            self._declare("GetFFTSizeForCheapTrick", c_int, [c_int, POINTER(CheapTrickOption)])
            self._declare("GetF0FloorForCheapTrick", c_double, [c_int, c_int])
            self._declare(
                "CheapTrick",
                None,
                [
                    c_double_p, c_int, c_int, c_double_p, c_double_p, c_int,
                    POINTER(CheapTrickOption), c_double_pp,
                ],
            )
            self._declare("InitializeD4COption", None, [POINTER(D4COption)])
            self._declare(
                "D4C",
                None,
                [
                    c_double_p, c_int, c_int, c_double_p, c_double_p, c_int, c_int,
                    POINTER(D4COption), c_double_pp,
                ],
            )

    def _declare(self, name, restype, argtypes):
        function = getattr(self.lib, name)
        function.restype = restype
        function.argtypes = argtypes

    def version(self) -> str:
        return self.lib.getKalvoLibraryInfo().decode()

    # ------------------------------------------------------------ F0
    def dio(self, x, fs, **fields):
        x = _vector(x)
        option = DioOption()
        self.lib.InitializeDioOption(ctypes.byref(option))
        for name, value in fields.items():
            setattr(option, name, value)
        n = self.lib.GetSamplesForDIO(fs, len(x), option.frame_period)
        f0 = np.zeros(n)
        t = np.zeros(n)
        self.lib.Dio(_ptr(x), len(x), fs, ctypes.byref(option), _ptr(t), _ptr(f0))
        return f0, t

    def harvest(self, x, fs, **fields):
        x = _vector(x)
        option = HarvestOption()
        self.lib.InitializeHarvestOption(ctypes.byref(option))
        for name, value in fields.items():
            setattr(option, name, value)
        n = self.lib.GetSamplesForHarvest(fs, len(x), option.frame_period)
        f0 = np.zeros(n)
        t = np.zeros(n)
        self.lib.Harvest(_ptr(x), len(x), fs, ctypes.byref(option), _ptr(t), _ptr(f0))
        return f0, t

    def stonemask(self, x, f0, t, fs):
        x, f0, t = _vector(x), _vector(f0), _vector(t)
        refined = np.zeros(len(f0))
        self.lib.StoneMask(_ptr(x), len(x), fs, _ptr(t), _ptr(f0), len(f0), _ptr(refined))
        return refined

    def decide_voicing(self, x, fs, t, f0, frame_period=5.0, bias=0.0):
        x, t, f0 = _vector(x), _vector(t), _vector(f0)
        option = VoicingOption(bias)
        out = np.zeros(len(f0))
        self.lib.DecideVoicing(_ptr(x), len(x), fs, _ptr(t), _ptr(f0), len(f0), frame_period,
                               ctypes.byref(option), _ptr(out))
        return out

    # ------------------------------------------------------------ spectra
    def cheaptrick_fft_size(self, fs, f0_floor=71.0):
        option = CheapTrickOption()
        self.lib.InitializeCheapTrickOption(fs, ctypes.byref(option))
        option.f0_floor = f0_floor
        return self.lib.GetFFTSizeForCheapTrick(fs, ctypes.byref(option))

    def cheaptrick(self, x, f0, t, fs, q1=-0.15, fft_size=None):
        x, f0, t = _vector(x), _vector(f0), _vector(t)
        option = CheapTrickOption()
        self.lib.InitializeCheapTrickOption(fs, ctypes.byref(option))
        option.q1 = q1
        if fft_size is not None:
            option.fft_size = fft_size
        sp = np.zeros((len(f0), option.fft_size // 2 + 1))
        self.lib.CheapTrick(
            _ptr(x), len(x), fs, _ptr(t), _ptr(f0), len(f0), ctypes.byref(option), _rows(sp)
        )
        return sp

    def d4c(self, x, f0, t, fs, fft_size, threshold=0.85):
        x, f0, t = _vector(x), _vector(f0), _vector(t)
        option = D4COption()
        self.lib.InitializeD4COption(ctypes.byref(option))
        option.threshold = threshold
        ap = np.zeros((len(f0), fft_size // 2 + 1))
        self.lib.D4C(
            _ptr(x), len(x), fs, _ptr(t), _ptr(f0), len(f0), fft_size, ctypes.byref(option),
            _rows(ap),
        )
        return ap

    # ------------------------------------------------------------ synthesis
    def synthesis(self, f0, sp, ap, fs, frame_period, y_length):
        f0, sp, ap = _vector(f0), _vector(sp), _vector(ap)
        fft_size = 2 * (sp.shape[1] - 1)
        y = np.zeros(y_length)
        self.lib.Synthesis(
            _ptr(f0), len(f0), _rows(sp), _rows(ap), fft_size, frame_period, fs, y_length, _ptr(y)
        )
        return y

    def stream(self, fs, frame_period, fft_size, buffer_size, number_of_slots, blocks):
        """Reseeds the generator, feeds `blocks` ((f0, sp, ap) triples) in order,
        pulling every buffer that is ready after each, and returns the output."""
        synth = KalvoSynthesizer()
        self.lib.randn_reseed()
        self.lib.InitializeSynthesizer(
            fs, frame_period, fft_size, buffer_size, number_of_slots, ctypes.byref(synth)
        )
        kept = []  # the synthesizer references the rows: keep them alive
        out = []
        try:
            for f0, sp, ap in blocks:
                f0, sp, ap = _vector(f0), _vector(sp), _vector(ap)
                sp_rows, ap_rows = _rows(sp), _rows(ap)
                kept.append((f0, sp, ap, sp_rows, ap_rows))
                while (
                    self.lib.AddParameters(_ptr(f0), len(f0), sp_rows, ap_rows, ctypes.byref(synth))
                    == 0
                ):
                    assert self.lib.IsLocked(ctypes.byref(synth)) == 0
                    assert self.lib.Synthesis2(ctypes.byref(synth)) == 1
                    out.append(np.ctypeslib.as_array(synth.output_buffer, (buffer_size,)).copy())
                while self.lib.Synthesis2(ctypes.byref(synth)) == 1:
                    out.append(np.ctypeslib.as_array(synth.output_buffer, (buffer_size,)).copy())
        finally:
            self.lib.DestroySynthesizer(ctypes.byref(synth))
        return np.concatenate(out) if out else np.zeros(0)

    # ------------------------------------------------------------ codec
    def num_aperiodicities(self, fs):
        return self.lib.GetNumberOfAperiodicities(fs)

    def code_aperiodicity(self, ap, fs):
        ap = _vector(ap)
        coded = np.zeros((ap.shape[0], self.num_aperiodicities(fs)))
        self.lib.CodeAperiodicity(_rows(ap), ap.shape[0], fs, 2 * (ap.shape[1] - 1), _rows(coded))
        return coded

    def decode_aperiodicity(self, coded, fs, fft_size):
        coded = _vector(coded)
        ap = np.zeros((coded.shape[0], fft_size // 2 + 1))
        self.lib.DecodeAperiodicity(_rows(coded), coded.shape[0], fs, fft_size, _rows(ap))
        return ap

    def code_spectral_envelope(self, sp, fs, number_of_dimensions):
        sp = _vector(sp)
        coded = np.zeros((sp.shape[0], number_of_dimensions))
        self.lib.CodeSpectralEnvelope(
            _rows(sp), sp.shape[0], fs, 2 * (sp.shape[1] - 1), number_of_dimensions, _rows(coded)
        )
        return coded

    def decode_spectral_envelope(self, coded, fs, fft_size):
        coded = _vector(coded)
        sp = np.zeros((coded.shape[0], fft_size // 2 + 1))
        self.lib.DecodeSpectralEnvelope(
            _rows(coded), coded.shape[0], fs, fft_size, coded.shape[1], _rows(sp)
        )
        return sp

    # ------------------------------------------------------------ files
    def wavread(self, path):
        name = str(path).encode()
        n = self.lib.GetAudioLength(name)
        x = np.zeros(max(n, 0))
        fs, bits = c_int(0), c_int(0)
        self.lib.wavread(name, ctypes.byref(fs), ctypes.byref(bits), _ptr(x))
        return x, fs.value, bits.value
