"""Type stubs of the compiled module kalvo._kalvo (re-exported by kalvo)."""

import os
from types import TracebackType
from typing import Optional, Tuple, Type, Union

import numpy as np
import numpy.typing as npt

_Path = Union[str, bytes, os.PathLike[str], os.PathLike[bytes]]
_Float64Array = npt.NDArray[np.float64]
# A sampling rate in Hz: an int, or a float with an integral value (16000.0).
_SamplingRate = Union[int, float]

def version() -> str: ...
def set_threads(n: int) -> None: ...
def get_threads() -> int: ...

# F0 estimation: f0 in Hz per frame (0.0 unvoiced), t in seconds.
def dio(
    x: npt.ArrayLike,
    fs: _SamplingRate,
    f0_floor: float = 71.0,
    f0_ceil: float = 800.0,
    channels_in_octave: float = 2.0,
    frame_period: float = 5.0,
    speed: int = 1,
    allowed_range: float = 0.1,
) -> Tuple[_Float64Array, _Float64Array]: ...
def harvest(
    x: npt.ArrayLike,
    fs: _SamplingRate,
    f0_floor: float = 71.0,
    f0_ceil: float = 800.0,
    frame_period: float = 5.0,
) -> Tuple[_Float64Array, _Float64Array]: ...
def stonemask(x: npt.ArrayLike, f0: npt.ArrayLike, t: npt.ArrayLike, fs: _SamplingRate) -> _Float64Array: ...

# Voicing decision: f0 with the frames judged unvoiced set to 0.0, shape (frames,).
def decide_voicing(
    x: npt.ArrayLike,
    fs: _SamplingRate,
    t: npt.ArrayLike,
    f0: npt.ArrayLike,
    frame_period: float = 5.0,
    bias: float = 0.0,
) -> _Float64Array: ...

# Internal, for tools/fit_voicing.py: the decision's frame features, shape
# (frames, 7), or None when x cannot be analysed; and the decision from
# features with a given table (intercept, values of shape (7, 4)).
def _voicing_features(
    x: npt.ArrayLike,
    fs: _SamplingRate,
    t: npt.ArrayLike,
    f0: npt.ArrayLike,
    frame_period: float = 5.0,
    local_span: Optional[float] = None,
    minimum_voiced: Optional[float] = None,
    level_drop: Optional[float] = None,
) -> Optional[_Float64Array]: ...
def _smooth_voicing(
    features: npt.ArrayLike,
    f0: npt.ArrayLike,
    frame_period: float,
    intercept: float,
    values: npt.ArrayLike,
    switch_cost: float,
    bias: float,
) -> _Float64Array: ...

# Spectral analysis: sp and ap of shape (frames, fft_size // 2 + 1).
def cheaptrick(
    x: npt.ArrayLike,
    f0: npt.ArrayLike,
    t: npt.ArrayLike,
    fs: _SamplingRate,
    q1: float = -0.15,
    f0_floor: float = 71.0,
    fft_size: Optional[int] = None,
) -> _Float64Array: ...
def d4c(
    x: npt.ArrayLike,
    f0: npt.ArrayLike,
    t: npt.ArrayLike,
    fs: _SamplingRate,
    threshold: float = 0.85,
    fft_size: Optional[int] = None,
) -> _Float64Array: ...
def get_cheaptrick_fft_size(fs: _SamplingRate, f0_floor: float = 71.0) -> int: ...
def get_cheaptrick_f0_floor(fs: _SamplingRate, fft_size: int) -> float: ...

# Synthesis: sp and ap of shape (frames, fft_size // 2 + 1).
def synthesize(
    f0: npt.ArrayLike,
    sp: npt.ArrayLike,
    ap: npt.ArrayLike,
    fs: _SamplingRate,
    frame_period: float = 5.0,
    length: Optional[int] = None,
) -> _Float64Array: ...
def reseed_noise() -> None: ...

class StreamingSynthesizer:
    def __init__(
        self, fs: _SamplingRate, frame_period: float, fft_size: int, buffer_size: int, number_of_slots: int
    ) -> None: ...
    def add_parameters(self, f0: npt.ArrayLike, sp: npt.ArrayLike, ap: npt.ArrayLike) -> bool: ...
    def synthesize(self) -> Optional[_Float64Array]: ...
    def is_locked(self) -> bool: ...
    def refresh(self) -> None: ...
    def close(self) -> None: ...
    def __enter__(self) -> "StreamingSynthesizer": ...
    def __exit__(
        self,
        exc_type: Optional[Type[BaseException]],
        exc_value: Optional[BaseException],
        traceback: Optional[TracebackType],
    ) -> bool: ...
    @property
    def closed(self) -> bool: ...
    @property
    def fs(self) -> int: ...
    @property
    def frame_period(self) -> float: ...
    @property
    def fft_size(self) -> int: ...
    @property
    def buffer_size(self) -> int: ...
    @property
    def number_of_slots(self) -> int: ...
    @property
    def synthesized_samples(self) -> int: ...
    @property
    def blocks_added(self) -> int: ...
    @property
    def oldest_block(self) -> int: ...
    @property
    def held_blocks(self) -> int: ...

# Coding.
def code_spectral_envelope(sp: npt.ArrayLike, fs: _SamplingRate, number_of_dimensions: int) -> _Float64Array: ...
def decode_spectral_envelope(coded: npt.ArrayLike, fs: _SamplingRate, fft_size: int) -> _Float64Array: ...
def code_aperiodicity(ap: npt.ArrayLike, fs: _SamplingRate) -> _Float64Array: ...
def decode_aperiodicity(coded: npt.ArrayLike, fs: _SamplingRate, fft_size: int) -> _Float64Array: ...
def get_num_aperiodicities(fs: _SamplingRate) -> int: ...

# Files (the parameter files through the wrappers in kalvo).
def wavread(path: _Path) -> Tuple[_Float64Array, int, int]: ...
def wavwrite(path: _Path, x: npt.ArrayLike, fs: _SamplingRate) -> None: ...
def _read_f0(path: _Path) -> Tuple[_Float64Array, _Float64Array, float]: ...
def _write_f0(
    path: _Path, f0: npt.ArrayLike, frame_period: float, t: Optional[npt.ArrayLike], text: bool
) -> None: ...
def _read_spectral_envelope(path: _Path) -> Tuple[_Float64Array, int, float, int]: ...
def _read_aperiodicity(path: _Path) -> Tuple[_Float64Array, int, float, int]: ...
def _write_spectral_envelope(
    path: _Path, sp: npt.ArrayLike, fs: _SamplingRate, frame_period: float, fft_size: Optional[int]
) -> None: ...
def _write_aperiodicity(
    path: _Path, ap: npt.ArrayLike, fs: _SamplingRate, frame_period: float, fft_size: Optional[int]
) -> None: ...
