"""Speech analysis and synthesis (a vocoder) with NumPy arrays.

A waveform is decomposed into an F0 contour (``dio`` or ``harvest``, refined
by ``stonemask``), a smoothed power spectral envelope (``cheaptrick``) and an
aperiodicity map (``d4c``) on a common frame grid, and synthesized back
(``synthesize`` over a whole utterance, ``StreamingSynthesizer`` in
buffers). ``analyze`` runs the whole analysis in one call.

Arrays go in as any real array-like (converted to float64) and come out as
float64 NumPy arrays: one value per frame for F0 and frame times, one row per
frame and ``fft_size // 2 + 1`` columns (0 Hz to fs / 2) for the envelope
and the aperiodicity. Frequencies are in Hz, times in seconds, frame periods
in milliseconds. Waveforms must be floating point in -1 ... 1 and finite:
integer PCM is refused with a TypeError that says how to scale it
(x / 32768.0 for 16-bit samples), a NaN or infinite sample with a
ValueError. Sampling rates are ints; a float with an integral value
(16000.0) is taken as that int. Sizes are checked before any array is
converted or copied.

Every function releases the GIL. The functions that use the library's
process-wide noise generator (``cheaptrick``, ``d4c``, ``synthesize``,
``StreamingSynthesizer.synthesize``, ``reseed_noise``) are serialised by one
lock inside the module, so Python threads may call anything concurrently and
get the results of sequential calls. Inside one call the library itself may
use several threads (``set_threads``, ``get_threads``); the results do not
depend on their number.
"""

from __future__ import annotations

import os
from typing import NamedTuple, Optional, Tuple, Union

import numpy as np
import numpy.typing as npt

from . import _kalvo
from ._kalvo import (
    StreamingSynthesizer,
    cheaptrick,
    code_aperiodicity,
    code_spectral_envelope,
    d4c,
    decode_aperiodicity,
    decide_voicing,
    decode_spectral_envelope,
    dio,
    get_cheaptrick_f0_floor,
    get_cheaptrick_fft_size,
    get_num_aperiodicities,
    get_threads,
    harvest,
    reseed_noise,
    set_threads,
    stonemask,
    synthesize,
    version,
    wavread,
    wavwrite,
)

__all__ = [
    "F0File",
    "MatrixFile",
    "StreamingSynthesizer",
    "analyze",
    "cheaptrick",
    "code_aperiodicity",
    "code_spectral_envelope",
    "d4c",
    "decide_voicing",
    "decode_aperiodicity",
    "decode_spectral_envelope",
    "dio",
    "get_cheaptrick_f0_floor",
    "get_cheaptrick_fft_size",
    "get_num_aperiodicities",
    "get_threads",
    "harvest",
    "read_aperiodicity",
    "read_f0",
    "read_spectral_envelope",
    "reseed_noise",
    "set_threads",
    "stonemask",
    "synthesize",
    "version",
    "wavread",
    "wavwrite",
    "write_aperiodicity",
    "write_f0",
    "write_spectral_envelope",
]

# "v0.1.0_abcdef0" -> "0.1.0"
__version__ = version()[1:].split("_", 1)[0]

PathType = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]


def analyze(
    x: npt.ArrayLike,
    fs: int,
    f0_method: str = "harvest",
    frame_period: float = 5.0,
    f0_floor: float = 71.0,
    f0_ceil: float = 800.0,
    refine_f0: Optional[bool] = None,
    q1: float = -0.15,
    threshold: float = 0.85,
    fft_size: Optional[int] = None,
    voicing: bool = False,
) -> Tuple[np.ndarray, np.ndarray, np.ndarray, np.ndarray]:
    """Analyses a waveform into F0, spectral envelope and aperiodicity.

    Parameters
    ----------
    x : array_like of real, shape (n,)
        Waveform, nominally within -1 ... 1.
    fs : int
        Sampling rate in Hz.
    f0_method : {"harvest", "dio"}, default "harvest"
        The F0 estimator: harvest (robust) or dio (fast).
    frame_period : float, default 5.0
        Frame spacing in milliseconds.
    f0_floor, f0_ceil : float, default 71.0 and 800.0
        F0 search range in Hz; f0_floor also chooses fft_size when that is
        None.
    refine_f0 : bool or None, default None
        Refine the contour with stonemask; None refines dio's contour and
        leaves harvest's as it is.
    q1 : float, default -0.15
        cheaptrick's recovery lifter coefficient.
    threshold : float, default 0.85
        d4c's voicing threshold.
    fft_size : int or None, default None
        FFT size of the envelope and the aperiodicity; None takes
        get_cheaptrick_fft_size(fs, f0_floor).
    voicing : bool, default False
        Pass the contour through decide_voicing (default bias) before the
        envelope and the aperiodicity are analysed, so that frames it judges
        unvoiced are unvoiced in all three streams. Off by default: the
        synthesis is tuned to the estimators' own contours.

    Returns
    -------
    f0 : ndarray of float64, shape (frames,)
        F0 in Hz, 0.0 on unvoiced frames.
    t : ndarray of float64, shape (frames,)
        Frame times in seconds.
    sp : ndarray of float64, shape (frames, fft_size // 2 + 1)
        Power spectral envelope.
    ap : ndarray of float64, shape (frames, fft_size // 2 + 1)
        Aperiodicity.

    synthesize(f0, sp, ap, fs, frame_period) turns the result back into a
    waveform. Raises ValueError for an unknown f0_method and as the
    functions it calls.
    """
    if f0_method == "harvest":
        f0, t = harvest(x, fs, f0_floor=f0_floor, f0_ceil=f0_ceil, frame_period=frame_period)
    elif f0_method == "dio":
        f0, t = dio(x, fs, f0_floor=f0_floor, f0_ceil=f0_ceil, frame_period=frame_period)
    else:
        raise ValueError(f"f0_method must be 'harvest' or 'dio', not {f0_method!r}")
    if refine_f0 if refine_f0 is not None else f0_method == "dio":
        f0 = stonemask(x, f0, t, fs)
    if voicing:
        f0 = decide_voicing(x, fs, t, f0, frame_period=frame_period)
    if fft_size is None:
        fft_size = get_cheaptrick_fft_size(fs, f0_floor)
    sp = cheaptrick(x, f0, t, fs, q1=q1, fft_size=fft_size)
    ap = d4c(x, f0, t, fs, threshold=threshold, fft_size=fft_size)
    return f0, t, sp, ap


class F0File(NamedTuple):
    """Contents of an F0 file: F0 (Hz), frame times (s), frame period (ms)."""

    f0: np.ndarray
    t: np.ndarray
    frame_period: float


class MatrixFile(NamedTuple):
    """Contents of a spectral envelope or aperiodicity file.

    ``data`` has one row per frame: fft_size // 2 + 1 values for a full
    matrix, or the number of coefficients of a coded one (decode it with
    ``fs`` and ``fft_size``).
    """

    data: np.ndarray
    fs: int
    frame_period: float
    fft_size: int


def read_f0(path: PathType) -> F0File:
    """Reads the F0 file at ``path``, binary or text (as write_f0 writes them).

    Returns ``F0File(f0, t, frame_period)``: F0 in Hz per frame, the frame
    times in seconds and the frame period in milliseconds. For a binary file
    the times are rebuilt from the stored frame period (frame i at
    i / 1000 * frame_period). A text file has one "time f0" line per frame,
    ended by "\r\n" (as written) or "\n", and stores no frame period: the
    times are the stored ones and frame_period is their mean spacing in ms,
    rounded to 1e-6 ms (NaN with fewer than two frames); its values carry
    the five decimals of the text.

    Raises OSError ("File cannot be opened.") when the file cannot be
    opened (IsADirectoryError for a folder), and ValueError with the
    reader's message when it is refused: "Header error." (neither an F0 file
    nor text), "Header is incomplete.", "Header announces a negative size."
    or "File holds fewer values than its header announces."; a text file
    with a line that is not two numbers gives a ValueError naming the line.
    """
    f0, t, frame_period = _kalvo._read_f0(path)
    return F0File(f0, t, frame_period)


def write_f0(
    path: PathType,
    f0: npt.ArrayLike,
    frame_period: float = 5.0,
    t: Optional[npt.ArrayLike] = None,
    text: bool = False,
) -> None:
    """Writes the F0 contour ``f0`` (shape (frames,), Hz) to the file ``path``.

    The binary form (the default) stores the frame count, ``frame_period``
    (ms, > 0) and the F0 values; ``t`` is not stored. With ``text=True`` the
    file has one line "%.5f %.5f\\r\\n" of frame time (s) and F0 per frame,
    with ``t`` (shape (frames,)) as the times, or i * frame_period / 1000
    when ``t`` is None; read_f0 reads it back (to five decimals).

    Raises OSError ("File cannot be opened.") when the file cannot be
    created, and ValueError for wrong shapes or a bad frame period.
    """
    _kalvo._write_f0(path, f0, frame_period, t, text)


def read_spectral_envelope(path: PathType) -> MatrixFile:
    """Reads the spectral envelope file at ``path``.

    Returns ``MatrixFile(sp, fs, frame_period, fft_size)``: ``sp`` of shape
    (frames, fft_size // 2 + 1) for a full envelope, or (frames,
    coefficients) for a coded one; fs in Hz, frame_period in ms. Errors as
    for read_f0.
    """
    return MatrixFile(*_kalvo._read_spectral_envelope(path))


def write_spectral_envelope(
    path: PathType,
    sp: npt.ArrayLike,
    fs: int,
    frame_period: float = 5.0,
    fft_size: Optional[int] = None,
) -> None:
    """Writes a spectral envelope, full or coded, to the file ``path``.

    ``sp`` has shape (frames, columns). Without ``fft_size`` it is a full
    envelope and fft_size is 2 * (columns - 1). With ``fft_size`` given, rows
    of fft_size // 2 + 1 values are stored as a full envelope and any other
    width as coded rows (from code_spectral_envelope). ``fs`` in Hz,
    ``frame_period`` in ms.

    Raises OSError ("File cannot be opened.") when the file cannot be
    created, and ValueError for wrong shapes or arguments.
    """
    _kalvo._write_spectral_envelope(path, sp, fs, frame_period, fft_size)


def read_aperiodicity(path: PathType) -> MatrixFile:
    """Reads the aperiodicity file at ``path``.

    Returns ``MatrixFile(ap, fs, frame_period, fft_size)``: ``ap`` of shape
    (frames, fft_size // 2 + 1) for a full matrix, or (frames, bands) for a
    coded one; fs in Hz, frame_period in ms. Errors as for read_f0.
    """
    return MatrixFile(*_kalvo._read_aperiodicity(path))


def write_aperiodicity(
    path: PathType,
    ap: npt.ArrayLike,
    fs: int,
    frame_period: float = 5.0,
    fft_size: Optional[int] = None,
) -> None:
    """Writes the aperiodicity matrix ``ap``, full or coded, to the file ``path``.

    As write_spectral_envelope (``fs`` in Hz, ``frame_period`` in ms): rows of fft_size // 2 + 1 values are full,
    any other width (the get_num_aperiodicities(fs) band values of
    code_aperiodicity) coded. Coded rows need ``fft_size``, and a coded
    matrix without bands (fs below 12 kHz) cannot be stored.
    """
    _kalvo._write_aperiodicity(path, ap, fs, frame_period, fft_size)
