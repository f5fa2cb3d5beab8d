"""Feature extraction over whole corpora, on a Dask cluster, into compact arrays.

``extract(inputs, out_dir)`` analyses every audio file of a folder tree (or of
a list of paths) into F0, spectral envelope and aperiodicity, one Dask task
per file, and writes the features beside each other in the same relative tree
under ``out_dir``:

- ``format="npz"`` (default): ``OUT/a/b.npz``, a NumPy archive holding the
  arrays ``f0`` and ``t`` (frames,), ``sp`` and ``ap`` (frames, columns),
  the scalars ``fs``, ``frame_period``, ``fft_size``, ``coded_envelope`` and
  ``coded_aperiodicity`` (0 for full rows, else the columns stored), and the
  texts ``options`` (JSON) and ``version`` (the library's version text).
  ``numpy.load`` reads it without pickles.
- ``format="npy"``: ``OUT/a/b/`` a folder with the same entries as
  ``name.npy`` files (memory-mappable: ``load(path, mmap=True)``).
- ``format="kalvo"``: ``OUT/a/b.f0``, ``.sp``, ``.ap`` in the library's own
  parameter-file format, byte for byte what ``kalvo batch`` writes.

``load(path)`` reads any of them back.

The work runs on the Dask ``distributed`` client given (``Client("tcp://
host:8786")`` reaches any scheduler), or else on a local cluster of worker
processes, one per processor. Every worker needs this package installed and
must see the inputs and ``out_dir`` under the same paths (a shared file system
on a cluster). Each output is written under a temporary name in its target
folder and renamed into place when complete, so a task that is retried after
its worker died leaves no partial file. Temporary files are locked while
their writer lives; at the end of the run those of dead writers are removed
from the output folders (kalvo batch removes the same ones). A failing file
is reported in the summary and never stops the run.

Resumption: beside each input's outputs, ``OUT/a/b.kalvo.json`` is the
record ``kalvo batch`` writes (the same text): the input's path relative to
the input folder, its size and modification time, the output format, the
options that shape the outputs and each output's size. A later run, of either
tool, skips an input whose record is byte for byte the one it would write
now, and redoes it when anything differs (other options or format, a replaced
input, a missing or resized output); ``force=True`` redoes everything.

Audio: WAV through the library's reader; FLAC, AIFF, Ogg and WAV files that
reader refuses (several channels, float samples) through the soundfile package
when it is installed (Debian: python3-soundfile), channels mixed down to their
mean as kalvo batch does.

Also a command: ``python3 -m kalvo.corpus IN OUT [--scheduler ADDRESS |
--workers N] [options]`` (``--help`` lists them).

Needs Dask's ``distributed`` package (Debian: python3-distributed) for
``extract`` only; it is imported when ``extract`` runs.
"""

from __future__ import annotations

import argparse
import fcntl
import dataclasses
import json
import os
import shutil
import stat
import sys
import time
import uuid
from typing import Any, Dict, Iterable, List, Optional, Sequence, Tuple, Union

import numpy as np

import kalvo

__all__ = ["Features", "Summary", "extract", "load", "main"]

#: The extensions of the audio files a folder walk picks up (any case).
AUDIO_EXTENSIONS = (".wav", ".flac", ".aif", ".aiff", ".ogg", ".oga")
#: Prefix of every temporary file and folder name.
TEMPORARY_PREFIX = ".kalvo-tmp-"
#: Suffix of the record written beside each input's outputs.
RECORD_SUFFIX = ".kalvo.json"

FORMATS = ("npz", "npy", "kalvo")
STREAMS = ("f0", "sp", "ap")
_PARAMETER_SUFFIXES = {"f0": ".f0", "sp": ".sp", "ap": ".ap"}
_DEFAULT_CHEAPTRICK_FLOOR = 71.0

PathLike = Union[str, "os.PathLike[str]"]


class CorpusError(Exception):
    """An input that cannot be analysed or written; the message is the reason."""


# ---------------------------------------------------------------- options


def _check_analysis(f0: str, frame_period: float, f0_floor: float, f0_ceil: float, voicing: bool,
                    voicing_bias: float) -> None:
    if f0 not in ("harvest", "dio"):
        raise ValueError(f"f0 must be 'harvest' or 'dio', not {f0!r}")
    for name, value, top in (("frame_period", frame_period, 1000.0), ("f0_floor", f0_floor, 10000.0),
                             ("f0_ceil", f0_ceil, 20000.0)):
        if isinstance(value, bool) or not isinstance(value, (int, float)) or not 0.0 < value <= top:
            raise ValueError(f"{name} must be a number above 0 and at most {top:g}, not {value!r}")
    if f0_floor < 10.0:
        raise ValueError(f"f0_floor: {f0_floor:g} Hz is below 10 Hz")
    if not f0_floor < f0_ceil:
        raise ValueError(f"f0_floor ({f0_floor:g} Hz) must be below f0_ceil ({f0_ceil:g} Hz)")
    if isinstance(voicing_bias, bool) or \
            not isinstance(voicing_bias, (int, float)) or not -20 <= voicing_bias <= 20:
        raise ValueError(f"voicing_bias must be a number from -20 to 20, not {voicing_bias!r}")
    if voicing_bias and not voicing:
        raise ValueError("voicing_bias applies only with voicing=True")


def _is_count(value: Any, low: int, high: int) -> bool:
    return not isinstance(value, bool) and isinstance(value, int) and low <= value <= high


def _check_storage(outputs: Sequence[str], format: str, coded_envelope: Optional[int], dtype: Any,
                   threads_per_task: int) -> Tuple[Tuple[str, ...], str]:
    """The outputs as a tuple and the dtype's name; ValueError for bad ones."""
    outputs = (outputs,) if isinstance(outputs, str) else tuple(outputs)
    if not outputs or any(o not in STREAMS for o in outputs) or len(set(outputs)) != len(outputs):
        raise ValueError(f"outputs must name some of 'f0', 'sp', 'ap' once each, not {outputs!r}")
    if format not in FORMATS:
        raise ValueError(f"format must be one of {', '.join(FORMATS)}, not {format!r}")
    if coded_envelope is not None and not _is_count(coded_envelope, 1, 65536):
        raise ValueError(f"coded_envelope must be None or a number of coefficients >= 1, not {coded_envelope!r}")
    try:
        name = str(np.dtype(dtype))
    except TypeError:
        name = None
    if name not in ("float32", "float64"):
        raise ValueError(f"dtype must be float32 or float64, not {dtype!r}")
    if not _is_count(threads_per_task, 1, 1 << 16):
        raise ValueError(f"threads_per_task must be a whole number >= 1, not {threads_per_task!r}")
    return outputs, name


def _check_options(f0, frame_period, f0_floor, f0_ceil, voicing, voicing_bias, outputs, format, coded_envelope,
                   coded_aperiodicity, dtype, threads_per_task, compress) -> Dict[str, Any]:
    """The options as one plain, JSON-ready dict (what the records hold);
    ValueError for bad ones."""
    _check_analysis(f0, frame_period, f0_floor, f0_ceil, voicing, voicing_bias)
    outputs, dtype_name = _check_storage(outputs, format, coded_envelope, dtype, threads_per_task)
    return {
        "f0": f0,
        "frame_period": float(frame_period),
        "f0_floor": float(f0_floor),
        "f0_ceil": float(f0_ceil),
        "voicing": bool(voicing),
        "voicing_bias": float(voicing_bias),
        "outputs": [s for s in STREAMS if s in outputs],
        "format": format,
        "coded_envelope": int(coded_envelope or 0),
        "coded_aperiodicity": bool(coded_aperiodicity),
        # The parameter files hold doubles, and store no compression.
        "dtype": "float64" if format == "kalvo" else dtype_name,
        "compress": bool(compress) and format == "npz",
    }


# ---------------------------------------------------------------- inputs


@dataclasses.dataclass
class _Job:
    index: int
    input: str  # absolute path
    relative: str  # relative name, for messages and the output tree
    prefix: str  # absolute OUT/relative without its extension


def _is_audio_name(name: str) -> bool:
    return os.path.splitext(name)[1].lower() in AUDIO_EXTENSIONS


def _walk(in_dir: str, out_dir: str) -> List[Tuple[str, str]]:
    """(path, relative) of the audio files under in_dir, as kalvo batch finds
    them: symbolic links to folders not followed, out_dir left out, hidden
    temporary files ignored."""
    found = []
    out_real = os.path.realpath(out_dir)
    for folder, dirs, files in os.walk(in_dir, onerror=None, followlinks=False):
        dirs[:] = [d for d in dirs if os.path.realpath(os.path.join(folder, d)) != out_real]
        for name in files:
            if name.startswith(TEMPORARY_PREFIX) or not _is_audio_name(name):
                continue
            path = os.path.join(folder, name)
            if os.path.isfile(path):
                found.append((path, os.path.relpath(path, in_dir)))
    return found


def _read_path_list(list_file: str) -> List[str]:
    """The paths of a text file, one a line; blank lines and lines starting
    with '#' are skipped, relative paths are taken from the file's folder."""
    base = os.path.dirname(os.path.abspath(list_file))
    with open(list_file, encoding="utf-8") as f:
        lines = [line.strip() for line in f]
    return [os.path.join(base, line) for line in lines if line and not line.startswith("#")]


def _from_paths(paths: Iterable[PathLike]) -> List[Tuple[str, str]]:
    """(path, relative) for a list of paths: names relative to the deepest
    folder that holds them all."""
    absolute = [os.path.abspath(os.fspath(p)) for p in paths]
    if not absolute:
        return []
    base = os.path.commonpath([os.path.dirname(p) for p in absolute])
    return [(p, os.path.relpath(p, base)) for p in absolute]


def _collect(inputs: Any, out_dir: str, format: str) -> List[_Job]:
    if isinstance(inputs, (str, bytes, os.PathLike)):
        path = os.fsdecode(inputs)
        if os.path.isdir(path):
            pairs = _walk(path, out_dir)
        elif os.path.isfile(path) and _is_audio_name(path):
            pairs = _from_paths([path])
        elif os.path.isfile(path):
            pairs = _from_paths(_read_path_list(path))
        else:
            raise FileNotFoundError(f"{path}: no such file or folder")
    else:
        pairs = _from_paths(inputs)
    pairs.sort(key=lambda pair: pair[1])
    jobs = []
    for path, relative in pairs:
        prefix = os.path.join(out_dir, os.path.splitext(relative)[0])
        jobs.append(_Job(len(jobs), os.path.abspath(path), relative, prefix))
    return jobs


def _output_paths(prefix: str, options: Dict[str, Any]) -> Dict[str, str]:
    """Target path of each output: one .npz, one folder, or one file per stream."""
    if options["format"] == "npz":
        return {"npz": prefix + ".npz"}
    if options["format"] == "npy":
        return {"npy": prefix}
    return {s: prefix + _PARAMETER_SUFFIXES[s] for s in options["outputs"]}


# ---------------------------------------------------------------- records
# The record kalvo batch writes beside each input's outputs, in the same text,
# so that either tool skips what the other has done with the same options.


_FORMAT_NAMES = {"kalvo": "kalvo parameter files", "npz": "npz archive", "npy": "npy folder"}


def _input_identity(path: str) -> Tuple[int, int]:
    info = os.stat(path)
    return info.st_size, info.st_mtime_ns


def _record_path(prefix: str) -> str:
    return prefix + RECORD_SUFFIX


def _json_string(text: str) -> str:
    out = ['"']
    for c in text:
        if c in '"\\':
            out.append("\\" + c)
        elif ord(c) < 0x20:
            out.append(f"\\u{ord(c):04x}")
        else:
            out.append(c)
    return "".join(out) + '"'


def _json_number(value: float) -> str:
    return "%.17g" % value


def _record_options(options: Dict[str, Any]) -> List[Tuple[str, str]]:
    """The record's options, each value as JSON text, in kalvo batch's order
    (the archive formats add what shapes their content)."""
    flag = lambda value: "true" if value else "false"  # noqa: E731
    pairs = [
        ("f0", _json_string(options["f0"])),
        ("frame_period", _json_number(options["frame_period"])),
        ("f0_floor", _json_number(options["f0_floor"])),
        ("f0_ceil", _json_number(options["f0_ceil"])),
        ("voicing", flag(options["voicing"])),
        ("voicing_bias", _json_number(options["voicing_bias"] if options["voicing"] else 0.0)),
        ("coded_envelope", str(options["coded_envelope"])),
        ("coded_aperiodicity", flag(options["coded_aperiodicity"])),
    ]
    if options["format"] != "kalvo":
        pairs += [("dtype", _json_string(options["dtype"])), ("compress", flag(options["compress"])),
                  ("streams", json.dumps(options["outputs"]))]
    return pairs


def _entry_names(options: Dict[str, Any]) -> List[str]:
    """The entries of an archive or npy folder, in their order."""
    names = ["f0"] if "f0" in options["outputs"] else []
    names += ["t"] + [s for s in ("sp", "ap") if s in options["outputs"]]
    return names + ["fs", "frame_period", "fft_size", "coded_envelope", "coded_aperiodicity", "options", "version"]


def _record_outputs(prefix: str, options: Dict[str, Any]) -> List[Tuple[str, int]]:
    """Each output's name relative to the record's folder and its size in
    bytes (-1 when it is not a regular file)."""
    folder, stem = os.path.split(prefix)
    if options["format"] == "npy":
        names = [f"{stem}/{n}.npy" for n in _entry_names(options)]
    else:
        names = [os.path.basename(p) for p in _output_paths(prefix, options).values()]
    sizes = []
    for name in names:
        try:
            info = os.stat(os.path.join(folder, name))
            sizes.append((name, info.st_size if stat.S_ISREG(info.st_mode) else -1))
        except OSError:
            sizes.append((name, -1))
    return sizes


def _record_text(relative: str, size: int, mtime_ns: int, prefix: str, options: Dict[str, Any]) -> bytes:
    option_text = ", ".join(f"{_json_string(k)}: {v}" for k, v in _record_options(options))
    outputs = ", ".join(f"{_json_string(k)}: {v}" for k, v in _record_outputs(prefix, options))
    seconds, nanoseconds = divmod(mtime_ns, 10**9)
    text = (
        "{\n"
        '  "record": "kalvo output record 1",\n'
        f'  "input": {_json_string(relative)},\n'
        f'  "input_size": {size},\n'
        f'  "input_mtime": "{seconds}.{nanoseconds:09d}",\n'
        f'  "format": {_json_string(_FORMAT_NAMES[options["format"]])},\n'
        f'  "options": {{{option_text}}},\n'
        f'  "outputs": {{{outputs}}}\n'
        "}\n"
    )
    return text.encode("utf-8", "surrogateescape")


def _up_to_date(job: _Job, options: Dict[str, Any]) -> bool:
    """Whether the stored record is, byte for byte, the one a run with these
    options would write now: the same input (size and time), every output
    there with the size recorded."""
    try:
        size, mtime = _input_identity(job.input)
        with open(_record_path(job.prefix), "rb") as f:
            stored = f.read(1 << 16)
    except OSError:
        return False
    if any(size < 0 for _, size in _record_outputs(job.prefix, options)):
        return False
    return stored == _record_text(job.relative, size, mtime, job.prefix, options)


def _read_record(prefix: str) -> Dict[str, Any]:
    """The record beside prefix's outputs as a dict; {} when there is none or
    it cannot be read."""
    try:
        with open(_record_path(prefix), encoding="utf-8") as f:
            record = json.load(f)
    except (OSError, ValueError):
        return {}
    return record if isinstance(record, dict) else {}


# ---------------------------------------------------------------- helpers
# shared by the workers and the caller


_UMASK = None


def _file_mode() -> int:
    global _UMASK
    if _UMASK is None:
        _UMASK = os.umask(0)
        os.umask(_UMASK)
    return 0o666 & ~_UMASK


def _temporary_name(target: str) -> str:
    """A temporary name in target's folder, of kalvo batch's pattern
    (.kalvo-tmp-<name>-<six characters>); the name part ends in the writer's
    process id."""
    folder, name = os.path.split(target)
    return os.path.join(folder, f"{TEMPORARY_PREFIX}{name[:200]}.{os.getpid()}-{uuid.uuid4().hex[:6]}")


def _is_temporary_name(name: str) -> bool:
    return name.startswith(TEMPORARY_PREFIX) and len(name) > len(TEMPORARY_PREFIX) + 7 and name[-7] == "-"


def _create_locked(target: str, folder: bool) -> Tuple[str, int]:
    """A new temporary file (or folder) for target and a descriptor holding
    its lock for as long as it is open: a later sweep, of this tool or of
    kalvo batch, removes only temporaries whose lock is free, whose writer
    is gone."""
    path = _temporary_name(target)
    if folder:
        os.mkdir(path, 0o700)
        fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY)
    else:
        fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_EXCL, 0o600)
    fcntl.flock(fd, fcntl.LOCK_EX)
    return path, fd


def _sync(path: str) -> None:
    fd = os.open(path, os.O_RDONLY)
    try:
        os.fsync(fd)
    except OSError as e:
        if e.errno not in (22, 30):  # EINVAL, EROFS: nothing to flush
            raise
    finally:
        os.close(fd)


class _Outputs:
    """Locked temporary files (or a folder) for every target, created before
    the analysis so that an unwritable target fails at once; committed
    together by renaming, removed when not committed."""

    def __init__(self, targets: Dict[str, str], folder_target: bool):
        self.targets = targets
        self.temporary: Dict[str, str] = {}
        self.locks: List[int] = []
        self.folder_target = folder_target
        try:
            for key, target in targets.items():
                if os.path.isdir(target) and not folder_target:
                    raise CorpusError(f"{target}: is a folder")
                path, fd = _create_locked(target, folder_target)
                self.temporary[key] = path
                self.locks.append(fd)
        except OSError as e:
            self.discard()
            raise CorpusError(f"cannot write {e.filename or target}: {e.strerror}") from None
        except BaseException:
            self.discard()
            raise

    def _unlock(self) -> None:
        for fd in self.locks:
            os.close(fd)
        self.locks = []

    def discard(self) -> None:
        for path in self.temporary.values():
            _remove(path)
        self.temporary = {}
        self._unlock()

    def commit(self) -> None:
        for key, path in self.temporary.items():
            target = self.targets[key]
            if self.folder_target:
                _replace_folder(path, target)
            else:
                _sync(path)
                os.chmod(path, _file_mode())
                os.replace(path, target)
        self.temporary = {}
        self._unlock()


def _remove(path: str) -> None:
    try:
        if os.path.isdir(path) and not os.path.islink(path):
            shutil.rmtree(path)
        else:
            os.unlink(path)
    except FileNotFoundError:
        pass


def _is_feature_folder(path: str) -> bool:
    with os.scandir(path) as entries:
        return all(e.is_file(follow_symlinks=False) and e.name.endswith(".npy") for e in entries)


def _replace_folder(new: str, target: str) -> None:
    """Renames the finished folder new onto target; an earlier feature folder
    there is moved aside first and removed afterwards (never a folder that
    holds anything but .npy files)."""
    for entry in os.scandir(new):
        _sync(entry.path)
        os.chmod(entry.path, _file_mode())
    os.chmod(new, _file_mode() | ((_file_mode() & 0o444) >> 2))  # searchable where readable
    old = None
    if os.path.lexists(target):
        if not os.path.isdir(target) or os.path.islink(target) or not _is_feature_folder(target):
            raise CorpusError(f"{target}: exists and is not a folder of .npy features; not replaced")
        old = _temporary_name(target)  # of the swept pattern, should this stop here
        os.rename(target, old)
    os.rename(new, target)
    if old is not None:
        shutil.rmtree(old, ignore_errors=True)


def _write_record(path: str, text: bytes) -> None:
    outputs = _Outputs({"record": path}, folder_target=False)
    try:
        with open(outputs.temporary["record"], "wb") as f:
            f.write(text)
        outputs.commit()
    finally:
        outputs.discard()


# ---------------------------------------------------------------- the analysis


def _soundfile():
    try:
        import soundfile  # noqa: PLC0415

        return soundfile
    except ImportError:
        return None


def _read_audio(path: str) -> Tuple[np.ndarray, int]:
    """Samples and rate: WAV through the library's reader; other formats, and
    WAV files it refuses, through the soundfile package when it is there
    (several channels mixed down to mono by their mean, as kalvo batch does)."""
    error = None
    if os.path.splitext(path)[1].lower() == ".wav":
        try:
            x, fs, _ = kalvo.wavread(path)
        except (OSError, ValueError) as e:
            error = str(e)
        else:
            if len(x) == 0:
                raise CorpusError("holds no samples")
            return x, fs
    soundfile = _soundfile()
    if soundfile is None:
        if error is not None:
            raise CorpusError(f"not readable as mono integer-PCM WAV: {error} "
                              "(with python3-soundfile, libsndfile reads more formats)")
        raise CorpusError("reading this format needs the soundfile package (Debian: python3-soundfile)")
    try:
        data, fs = soundfile.read(path, dtype="float64", always_2d=True)
    except Exception as e:  # soundfile raises its own error types
        if error is not None:
            raise CorpusError(f"not a WAV file the library's reader takes ({error}) "
                              f"nor one libsndfile reads ({e})") from None
        raise CorpusError(f"not an audio file libsndfile can read ({e})") from None
    if data.shape[0] == 0:
        raise CorpusError("holds no samples")
    x = data[:, 0].copy()
    for c in range(1, data.shape[1]):
        x += data[:, c]
    if data.shape[1] > 1:
        x /= data.shape[1]
    if not np.all(np.isfinite(x)):
        raise CorpusError(f"sample {int(np.argmin(np.isfinite(x)))} is not a finite number (NaN or infinity)")
    return x, int(fs)


def _check_input(x: np.ndarray, fs: int, options: Dict[str, Any]) -> None:
    # Harvest searches up to 1.1 times the ceiling; keep that below fs / 2.
    if not options["f0_ceil"] * 2.2 < fs:
        raise CorpusError(
            f"f0_ceil {options['f0_ceil']:g} Hz is too high for a sampling rate of {fs} Hz "
            f"(it must stay below {fs / 2.2:g} Hz)"
        )
    needed = max(64.0, np.ceil(options["frame_period"] / 1000.0 * fs))
    if len(x) < needed:
        raise CorpusError(f"too short to analyse: {len(x)} samples (at least {needed:.0f} are needed)")


def _analyze(x: np.ndarray, fs: int, options: Dict[str, Any]) -> Dict[str, Any]:
    """The streams of one waveform, computed as kalvo batch computes them."""
    frame_period = options["frame_period"]
    estimator = kalvo.harvest if options["f0"] == "harvest" else kalvo.dio
    f0, t = estimator(x, fs, f0_floor=options["f0_floor"], f0_ceil=options["f0_ceil"], frame_period=frame_period)
    if options["f0"] == "dio":
        f0 = kalvo.stonemask(x, f0, t, fs)
    f0 = np.where(np.isfinite(f0) & (f0 > 0.0), f0, 0.0)
    if options["voicing"]:
        f0 = kalvo.decide_voicing(x, fs, t, f0, frame_period, bias=options["voicing_bias"])
    t = np.arange(len(f0)) * frame_period / 1000.0
    # Three periods of the lowest F0 must fit; a floor above the default
    # would only shorten the FFT, so the default size stays then.
    fft_size = kalvo.get_cheaptrick_fft_size(fs, min(options["f0_floor"], _DEFAULT_CHEAPTRICK_FLOOR))
    streams: Dict[str, Any] = {"f0": f0, "t": t, "fs": fs, "frame_period": frame_period, "fft_size": fft_size,
                               "coded_envelope": 0, "coded_aperiodicity": 0, "notes": []}
    if "sp" in options["outputs"]:
        streams["sp"] = _envelope(x, f0, t, fs, fft_size, options, streams)
    if "ap" in options["outputs"]:
        streams["ap"] = _aperiodicity(x, f0, t, fs, fft_size, options, streams)
    return streams


def _envelope(x, f0, t, fs, fft_size, options, streams) -> np.ndarray:
    dimensions = options["coded_envelope"]
    if dimensions > fft_size // 2:
        raise CorpusError(f"coded_envelope {dimensions}: at most {fft_size // 2} coefficients "
                          "at this sampling rate")
    sp = kalvo.cheaptrick(x, f0, t, fs, fft_size=fft_size)
    if dimensions:
        sp = kalvo.code_spectral_envelope(sp, fs, dimensions)
        streams["coded_envelope"] = dimensions
    return sp


def _aperiodicity(x, f0, t, fs, fft_size, options, streams) -> np.ndarray:
    ap = kalvo.d4c(x, f0, t, fs, fft_size=fft_size)
    if options["coded_aperiodicity"]:
        bands = kalvo.get_num_aperiodicities(fs)
        if bands > 0:
            ap = kalvo.code_aperiodicity(ap, fs)
            streams["coded_aperiodicity"] = bands
        else:
            streams["notes"].append(f"aperiodicity stored in full: at {fs} Hz there are no 3 kHz bands to code")
    return ap


# ---------------------------------------------------------------- writers


def _arrays(streams: Dict[str, Any], options: Dict[str, Any]) -> Dict[str, np.ndarray]:
    """The entries of an npz archive or npy folder, in their order."""
    dtype = np.dtype(options["dtype"])
    arrays: Dict[str, np.ndarray] = {}
    if "f0" in options["outputs"]:
        arrays["f0"] = np.ascontiguousarray(streams["f0"], dtype=dtype)
    arrays["t"] = np.ascontiguousarray(streams["t"], dtype=np.float64)
    for name in ("sp", "ap"):
        if name in streams:
            arrays[name] = np.ascontiguousarray(streams[name], dtype=dtype)
    arrays["fs"] = np.array(streams["fs"], dtype=np.int64)
    arrays["frame_period"] = np.array(streams["frame_period"], dtype=np.float64)
    arrays["fft_size"] = np.array(streams["fft_size"], dtype=np.int64)
    arrays["coded_envelope"] = np.array(streams["coded_envelope"], dtype=np.int64)
    arrays["coded_aperiodicity"] = np.array(streams["coded_aperiodicity"], dtype=np.int64)
    arrays["options"] = np.array(json.dumps(options, sort_keys=True))
    arrays["version"] = np.array(kalvo.version())
    return arrays


def _check_size(path: str, expected: int, target: str) -> None:
    if os.path.getsize(path) != expected:
        raise CorpusError(f"cannot write {target}: the disk may be full")


def _write_parameter_files(streams, options, outputs: _Outputs) -> None:
    fs, frame_period, fft_size = streams["fs"], streams["frame_period"], streams["fft_size"]
    for stream, path in outputs.temporary.items():
        target = outputs.targets[stream]
        if stream == "f0":
            kalvo.write_f0(path, streams["f0"], frame_period)
            _check_size(path, 24 + 8 * len(streams["f0"]), target)
            continue
        values = streams[stream]
        writer = kalvo.write_spectral_envelope if stream == "sp" else kalvo.write_aperiodicity
        writer(path, values, fs, frame_period, fft_size)
        _check_size(path, 48 + 8 * values.size, target)


def _write(streams, options, outputs: _Outputs) -> None:
    if options["format"] == "kalvo":
        _write_parameter_files(streams, options, outputs)
        return
    arrays = _arrays(streams, options)
    if options["format"] == "npy":
        for name, value in arrays.items():
            np.save(os.path.join(outputs.temporary["npy"], name + ".npy"), value, allow_pickle=False)
        return
    save = np.savez_compressed if options["compress"] else np.savez
    with open(outputs.temporary["npz"], "wb") as f:
        save(f, **arrays)


def _set_threads(count: int) -> None:
    if hasattr(kalvo, "set_threads"):
        kalvo.set_threads(count)
    else:
        # Read by the library when it first starts its threads.
        os.environ["KALVO_THREADS"] = str(count)


def _process(job: Dict[str, Any], options: Dict[str, Any], threads: int) -> Dict[str, Any]:
    """One task: analyses job's input into its outputs and writes its record.
    Runs on a worker; returns the outcome instead of raising."""
    started = time.monotonic()
    try:
        _set_threads(threads)
        size, mtime = _input_identity(job["input"])
        x, fs = _read_audio(job["input"])
        _check_input(x, fs, options)
        targets = _output_paths(job["prefix"], options)
        os.makedirs(os.path.dirname(job["prefix"]) or ".", exist_ok=True)
        outputs = _Outputs(targets, folder_target=options["format"] == "npy")
        try:
            streams = _analyze(x, fs, options)
            _write(streams, options, outputs)
            outputs.commit()
        finally:
            outputs.discard()
        _write_record(_record_path(job["prefix"]), _record_text(job["relative"], size, mtime, job["prefix"], options))
        return {"index": job["index"], "outcome": "done", "notes": streams["notes"],
                "seconds": time.monotonic() - started}
    except CorpusError as e:
        reason = str(e)
    except (OSError, ValueError, MemoryError) as e:
        reason = _describe(e)
    return {"index": job["index"], "outcome": "failed", "reason": reason, "seconds": time.monotonic() - started}


def _describe(error: BaseException) -> str:
    if isinstance(error, OSError) and error.strerror:
        where = f"{error.filename}: " if error.filename else ""
        return f"{where}{error.strerror}"
    return str(error) or type(error).__name__


# ---------------------------------------------------------------- the run


@dataclasses.dataclass
class Summary:
    """What a run did: relative names of the inputs done and skipped, and
    (name, reason) of each that failed, in input order; the wall time in
    seconds."""

    done: List[str] = dataclasses.field(default_factory=list)
    skipped: List[str] = dataclasses.field(default_factory=list)
    failed: List[Tuple[str, str]] = dataclasses.field(default_factory=list)
    seconds: float = 0.0

    @property
    def total(self) -> int:
        return len(self.done) + len(self.skipped) + len(self.failed)

    def __str__(self) -> str:
        lines = [f"{self.total} files: {len(self.done)} done, {len(self.skipped)} skipped, "
                 f"{len(self.failed)} failed ({self.seconds:.1f} s)"]
        lines += [f"  failed: {name}: {reason}" for name, reason in self.failed]
        return "\n".join(lines)


def _distributed():
    try:
        import distributed  # noqa: PLC0415
    except ImportError:
        raise ImportError(
            "kalvo.corpus.extract runs on Dask's distributed scheduler, which is not installed: "
            "install python3-distributed (Debian) or the 'distributed' package"
        ) from None
    return distributed


def _cores() -> int:
    try:
        return max(1, len(os.sched_getaffinity(0)))
    except (AttributeError, OSError):
        return os.cpu_count() or 1


def _local_client(distributed, workers: Optional[int], threads: int):
    """A cluster of worker processes on this machine, one thread each, without
    a memory limit (long recordings need several GB); its HTTP server on any free port."""
    import dask  # noqa: PLC0415

    if workers is None:
        workers = max(1, _cores() // threads)
    # The workers' statistical profiler wakes every 10 ms and takes the
    # interpreter lock, which each task needs back after every library call;
    # with every core busy that slows the tasks by a factor of up to two.
    # Workers forked from a server process that has imported Dask start and
    # stop in a fraction of the time spawned ones take (0.3 s against 1 s for
    # fifteen).
    settings = {"distributed.worker.profile.enabled": False,
                "distributed.worker.multiprocessing-method": "forkserver"}
    with dask.config.set(settings):
        cluster = distributed.LocalCluster(
            n_workers=workers, threads_per_worker=1, processes=True, memory_limit=0, dashboard_address=":0",
            silence_logs=40, env={"KALVO_THREADS": str(threads)},
        )
    return distributed.Client(cluster), cluster


def _in_notebook() -> bool:
    shell = sys.modules.get("IPython")
    try:
        return shell is not None and type(shell.get_ipython()).__name__ == "ZMQInteractiveShell"
    except Exception:
        return False


class _Reporter:
    """A log line on standard error every `every` finished files."""

    def __init__(self, total: int, every: int, started: float):
        self.total, self.every, self.started, self.finished, self.failed = total, every, started, 0, 0

    def add(self, failed: bool) -> None:
        self.finished += 1
        self.failed += failed
        if self.every and (self.finished % self.every == 0 or self.finished == self.total):
            elapsed = time.monotonic() - self.started
            print(f"kalvo.corpus: {self.finished}/{self.total} files, {self.failed} failed, "
                  f"{self.finished / max(elapsed, 1e-9):.1f} files/s", file=sys.stderr, flush=True)


def _progress_mode(progress: Union[bool, int], total: int) -> Tuple[str, int]:
    if progress is False or progress is None or total == 0:
        return "off", 0
    if progress is True and _in_notebook():
        return "notebook", 0
    if progress is True and sys.stderr.isatty():
        return "terminal", 0
    every = progress if not isinstance(progress, bool) else max(1, min(100, total // 20))
    return "log", int(every)


def _outcome_of(future, distributed) -> Dict[str, Any]:
    try:
        return future.result()
    except distributed.KilledWorker:
        return {"outcome": "failed", "reason": "its worker process died each time it was tried"}
    except Exception as e:  # noqa: BLE001 - any failure of the task machinery is this file's failure
        return {"outcome": "failed", "reason": f"task failed: {_describe(e)}"}


def _sweep(folders: Iterable[str]) -> None:
    """Removes the temporary files and folders that dead writers left behind
    (those whose lock can be taken), as kalvo batch does."""
    for folder in folders:
        try:
            entries = [e for e in os.scandir(folder) if _is_temporary_name(e.name)]
        except OSError:
            continue
        for entry in entries:
            _remove_if_stale(entry.path)


def _remove_if_stale(path: str) -> None:
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK)
    except OSError:
        return
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        opened, named = os.fstat(fd), os.lstat(path)
        if (opened.st_dev, opened.st_ino) == (named.st_dev, named.st_ino):
            _remove(path)
    except OSError:
        pass  # its writer is alive, or the name has gone meanwhile
    finally:
        os.close(fd)


def _size_or_zero(path: str) -> int:
    try:
        return os.path.getsize(path)
    except OSError:
        return 0


def _run(client, distributed, jobs: List[_Job], options, threads: int, progress, summary_slots, started) -> None:
    token = uuid.uuid4().hex[:12]  # names this run's tasks
    # Longest first (by input size): the last tasks to start are short ones,
    # so the workers run out of work at nearly the same time.
    jobs = sorted(jobs, key=lambda job: -_size_or_zero(job.input))
    payloads = [dataclasses.asdict(job) for job in jobs]
    futures = client.map(_process, payloads, options=options, threads=threads, pure=False,
                         key=[f"kalvo-corpus-{token}-{rank:09d}" for rank in range(len(jobs))])
    index_of = {f.key: job.index for f, job in zip(futures, jobs)}
    mode, every = _progress_mode(progress, len(jobs))
    try:
        if mode == "terminal":
            distributed.progress(futures)  # returns when every task has ended, the bar erased
        elif mode == "notebook":
            distributed.progress(futures, notebook=True)
        reporter = _Reporter(len(jobs), every, started)
        for future in distributed.as_completed(futures):
            outcome = _outcome_of(future, distributed)
            summary_slots[index_of[future.key]] = outcome
            reporter.add(outcome["outcome"] == "failed")
    except BaseException:
        client.cancel(futures)
        raise
    finally:
        _sweep({os.path.dirname(job.prefix) for job in jobs})


def extract(
    inputs: Union[PathLike, Sequence[PathLike]],
    out_dir: PathLike,
    *,
    client=None,
    f0: str = "harvest",
    frame_period: float = 5.0,
    f0_floor: float = 71.0,
    f0_ceil: float = 800.0,
    voicing: bool = False,
    voicing_bias: float = 0.0,
    outputs: Sequence[str] = ("f0", "sp", "ap"),
    format: str = "npz",
    coded_envelope: Optional[int] = None,
    coded_aperiodicity: bool = False,
    dtype: str = "float32",
    threads_per_task: int = 1,
    force: bool = False,
    progress: Union[bool, int] = True,
    compress: bool = False,
    workers: Optional[int] = None,
) -> Summary:
    """Analyses a corpus into feature files, one Dask task per input file.

    Parameters
    ----------
    inputs : path or sequence of paths
        A folder (every file with an extension of AUDIO_EXTENSIONS under it,
        its tree kept under out_dir), a text file of paths (one a line; blank
        lines and lines starting with '#' skipped; relative paths from the
        file's folder), one audio file, or a sequence of paths (names kept
        relative to the deepest folder holding them all).
    out_dir : path
        Where the features go: INDIR/a/b.wav gives out_dir/a/b.npz (or the
        folder a/b/ for "npy", or a/b.f0, a/b.sp, a/b.ap for "kalvo").
    client : distributed.Client or None
        The cluster to run on. None starts a local cluster of ``workers``
        processes (default: the processors available / threads_per_task) and
        closes it at the end.
    f0 : {"harvest", "dio"}
        F0 estimator; dio's contour is refined with stonemask.
    frame_period : float
        Frame spacing in ms (0 < frame_period <= 1000).
    f0_floor, f0_ceil : float
        F0 search range in Hz (10 <= f0_floor < f0_ceil). The envelope's FFT
        size follows from min(f0_floor, 71).
    voicing : bool
        Apply kalvo.decide_voicing to the contour before the spectral
        analysis, as kalvo batch --voicing on does.
    voicing_bias : float
        The decision's bias (-20 ... 20; above 0 keeps more frames voiced);
        only with voicing=True.
    outputs : sequence of {"f0", "sp", "ap"}
        Streams to store; the frame times ``t`` always come along.
    format : {"npz", "npy", "kalvo"}
        Output format (see the module's description).
    coded_envelope : int or None
        Store the envelope as this many mel-cepstral coefficients per frame
        (code_spectral_envelope) instead of full rows.
    coded_aperiodicity : bool
        Store one aperiodicity value (dB) per 3 kHz band (code_aperiodicity);
        below a 12 kHz sampling rate there are none and full rows are stored.
    dtype : {"float32", "float64"}
        Type of f0, sp and ap in "npz" and "npy" (t stays float64). The
        "kalvo" parameter files always hold float64.
    threads_per_task : int
        The library's thread count inside each task (kalvo.set_threads).
    force : bool
        Analyse every input again, even when its record says it is done.
    progress : bool or int
        True: Dask's progress bar on a terminal or in a notebook, otherwise a
        line on standard error every 5 % of the files; an int: a line every
        that many files; False: silent.
    compress : bool
        "npz" only: deflate the arrays (numpy.savez_compressed) instead of
        storing them (numpy.savez); smaller, slower to write and read.
    workers : int or None
        Size of the local cluster when client is None.

    Returns
    -------
    Summary
        Relative names of the files done and skipped, and the failures with
        their reasons.

    Raises ValueError for bad options, FileNotFoundError for missing
    inputs, ImportError when Dask's distributed package is missing.
    KeyboardInterrupt cancels the tasks not yet run.
    """
    options = _check_options(f0, frame_period, f0_floor, f0_ceil, voicing, voicing_bias, outputs, format,
                             coded_envelope, coded_aperiodicity, dtype, threads_per_task, compress)
    if workers is not None and (isinstance(workers, bool) or not isinstance(workers, int) or workers < 1):
        raise ValueError(f"workers must be None or a whole number >= 1, not {workers!r}")
    started = time.monotonic()
    out_dir = os.path.abspath(os.fspath(out_dir))
    os.makedirs(out_dir, exist_ok=True)
    jobs = _collect(inputs, out_dir, format)
    outcomes: Dict[int, Dict[str, Any]] = {}
    pending = _plan(jobs, options, force, outcomes)
    if pending:
        distributed = _distributed()
        own_cluster = None
        if client is None:
            client, own_cluster = _local_client(distributed, workers, threads_per_task)
        try:
            _run(client, distributed, pending, options, threads_per_task, progress, outcomes, started)
        finally:
            if own_cluster is not None:
                client.close()
                own_cluster.close()
    summary = _summarise(jobs, outcomes)
    summary.seconds = time.monotonic() - started
    return summary


def _plan(jobs: List[_Job], options, force: bool, outcomes: Dict[int, Dict[str, Any]]) -> List[_Job]:
    """The jobs to run; the others' outcomes (skipped, clashing names) go into outcomes."""
    pending, owners = [], {}
    for job in jobs:
        key = job.prefix
        if key in owners:
            outcomes[job.index] = {"outcome": "failed", "reason": f"same output names as {owners[key]}"}
        elif not force and _up_to_date(job, options):
            owners[key] = job.relative
            outcomes[job.index] = {"outcome": "skipped"}
        else:
            owners[key] = job.relative
            pending.append(job)
    return pending


def _summarise(jobs: List[_Job], outcomes: Dict[int, Dict[str, Any]]) -> Summary:
    summary = Summary()
    for job in jobs:
        outcome = outcomes.get(job.index, {"outcome": "failed", "reason": "not run"})
        if outcome["outcome"] == "done":
            summary.done.append(job.relative)
        elif outcome["outcome"] == "skipped":
            summary.skipped.append(job.relative)
        else:
            summary.failed.append((job.relative, outcome["reason"]))
    return summary


# ---------------------------------------------------------------- reading back


@dataclasses.dataclass
class Features:
    """The features of one input, as load returns them.

    f0 (frames,) in Hz, 0 unvoiced; t (frames,) frame times in s; sp and ap
    (frames, columns): full rows of fft_size // 2 + 1 bins once decoded, else
    as stored. A stream that was not stored is None. coded_envelope and
    coded_aperiodicity give the columns the file stores (0: full rows), also
    after decoding. options is the record of the options used (None for
    parameter files without a record), version the library that wrote them.
    """

    f0: Optional[np.ndarray]
    t: np.ndarray
    sp: Optional[np.ndarray]
    ap: Optional[np.ndarray]
    fs: int
    frame_period: float
    fft_size: int
    coded_envelope: int = 0
    coded_aperiodicity: int = 0
    options: Optional[Dict[str, Any]] = None
    version: Optional[str] = None


def _decode(features: Features) -> Features:
    if features.sp is not None and features.coded_envelope:
        dtype = features.sp.dtype
        sp = kalvo.decode_spectral_envelope(features.sp, features.fs, features.fft_size)
        features.sp = sp.astype(dtype, copy=False)
    if features.ap is not None and features.coded_aperiodicity:
        dtype = features.ap.dtype
        ap = kalvo.decode_aperiodicity(features.ap, features.fs, features.fft_size)
        features.ap = ap.astype(dtype, copy=False)
    return features


def _from_entries(get, names: Iterable[str]) -> Features:
    names = set(names)
    missing = {"t", "fs", "frame_period", "fft_size"} - names
    if missing:
        raise ValueError(f"not a kalvo feature file: no {', '.join(sorted(missing))}")

    def scalar(name, kind, default=0):
        return kind(get(name)[()]) if name in names else default

    options = json.loads(str(get("options")[()])) if "options" in names else None
    return Features(
        f0=get("f0") if "f0" in names else None,
        t=get("t"),
        sp=get("sp") if "sp" in names else None,
        ap=get("ap") if "ap" in names else None,
        fs=scalar("fs", int),
        frame_period=scalar("frame_period", float),
        fft_size=scalar("fft_size", int),
        coded_envelope=scalar("coded_envelope", int),
        coded_aperiodicity=scalar("coded_aperiodicity", int),
        options=options,
        version=str(get("version")[()]) if "version" in names else None,
    )


def _load_parameter_files(prefix: str) -> Features:
    present = {s: prefix + _PARAMETER_SUFFIXES[s] for s in STREAMS}
    present = {s: path for s, path in present.items() if os.path.exists(path)}
    if not present:
        raise FileNotFoundError(f"{prefix}: no .npz, folder or .f0/.sp/.ap parameter files")
    f0 = sp = ap = None
    frames = fs = fft_size = coded_envelope = coded_aperiodicity = 0
    frame_period = 0.0
    if "f0" in present:
        f0, _, frame_period = kalvo.read_f0(present["f0"])
    for stream in ("sp", "ap"):
        if stream not in present:
            continue
        reader = kalvo.read_spectral_envelope if stream == "sp" else kalvo.read_aperiodicity
        data, fs, frame_period, fft_size = reader(present[stream])
        coded = data.shape[1] if data.shape[1] != fft_size // 2 + 1 else 0
        if stream == "sp":
            sp, coded_envelope = data, coded
        else:
            ap, coded_aperiodicity = data, coded
        if f0 is None:
            frames = data.shape[0]
    # The analysis grid, as the other formats store it (read_f0 rounds
    # i / 1000 * frame_period differently in the last bit).
    t = np.arange(len(f0) if f0 is not None else frames) * frame_period / 1000.0
    record = _read_record(prefix)
    options = record.get("options") if record.get("format") == _FORMAT_NAMES["kalvo"] else None
    version = None
    return Features(f0, t, sp, ap, int(fs), float(frame_period), int(fft_size), coded_envelope,
                    coded_aperiodicity, options, version)


def load(path: PathLike, *, decode: bool = True, mmap: bool = False) -> Features:
    """Reads the features of one input back, in any of the output formats.

    ``path`` is an .npz archive, an npy feature folder, or the prefix of
    parameter files (``OUT/a/b`` for b.f0, b.sp, b.ap; a path ending in one
    of those suffixes also works). With ``decode=True`` (the default) coded
    envelopes and aperiodicities are decoded into full rows of
    fft_size // 2 + 1 bins, in the stored dtype; ``decode=False`` returns
    the coefficients as stored. ``mmap=True`` maps npy folders read-only
    instead of reading them (ignored for the other formats, and when a coded
    stream is decoded).

    Raises FileNotFoundError when nothing is there, ValueError for a file
    that is not a feature file, and what numpy.load and the parameter-file
    readers raise for damaged files.
    """
    path = os.fspath(path)
    if os.path.isdir(path):
        names = [e[:-4] for e in os.listdir(path) if e.endswith(".npy")]
        mode = "r" if mmap else None
        features = _from_entries(lambda n: np.load(os.path.join(path, n + ".npy"), mmap_mode=mode,
                                                   allow_pickle=False), names)
    elif path.endswith(".npz") or (os.path.isfile(path) and _is_zip(path)):
        with np.load(path, allow_pickle=False) as archive:
            features = _from_entries(lambda n: archive[n], archive.files)
    else:
        stem, suffix = os.path.splitext(path)
        features = _load_parameter_files(stem if suffix in _PARAMETER_SUFFIXES.values() else path)
    return _decode(features) if decode else features


def _is_zip(path: str) -> bool:
    with open(path, "rb") as f:
        return f.read(4) == b"PK\x03\x04"


# ---------------------------------------------------------------- command line


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="python3 -m kalvo.corpus",
        description="Analyses every audio file under IN into the same tree under OUT on a Dask cluster "
        "(a local one unless --scheduler names one): IN/a/b.wav gives OUT/a/b.npz. Files whose "
        "record matches the options and the input are skipped, so a run resumes where it stopped; "
        "a file that fails does not stop the others. A summary ends the run; the exit status is 1 "
        "when a file failed.",
        epilog="example: python3 -m kalvo.corpus corpus/ features/ --coded-envelope 40 --coded-aperiodicity",
    )
    parser.add_argument("inputs", metavar="IN", help="folder, text file of paths, or audio file")
    parser.add_argument("out_dir", metavar="OUT", help="output folder")
    where = parser.add_mutually_exclusive_group()
    where.add_argument("--scheduler", metavar="ADDRESS", help="Dask scheduler to connect to (tcp://host:8786)")
    where.add_argument("--workers", "-j", type=int, metavar="N", help="local worker processes (default: all cores)")
    parser.add_argument("--f0", choices=("harvest", "dio"), default="harvest", help="F0 estimator (default harvest)")
    parser.add_argument("--frame-period", type=float, default=5.0, metavar="MS", help="frame spacing (default 5)")
    parser.add_argument("--f0-floor", type=float, default=71.0, metavar="HZ", help="lowest F0 searched (default 71)")
    parser.add_argument("--f0-ceil", type=float, default=800.0, metavar="HZ", help="highest F0 searched (default 800)")
    parser.add_argument("--voicing", choices=("on", "off"), default="off", help="apply the voicing decision")
    parser.add_argument("--voicing-bias", type=float, default=0.0, metavar="B",
                        help="the decision's bias: above 0 keeps more frames voiced (default 0)")
    parser.add_argument("--format", choices=FORMATS, default="npz", help="output format (default npz)")
    parser.add_argument("--dtype", choices=("float32", "float64"), default="float32",
                        help="array type of npz and npy (default float32)")
    parser.add_argument("--compress", action="store_true", help="deflate the npz archives")
    parser.add_argument("--outputs", default="f0,sp,ap", metavar="LIST", help="streams to store (default f0,sp,ap)")
    parser.add_argument("--coded-envelope", type=int, metavar="N", help="store N mel-cepstral coefficients per frame")
    parser.add_argument("--coded-aperiodicity", action="store_true", help="store one value per 3 kHz band")
    parser.add_argument("--threads", type=int, default=1, metavar="N", help="library threads per task (default 1)")
    parser.add_argument("--force", action="store_true", help="analyse every file again")
    parser.add_argument("-q", "--quiet", action="store_true", help="no progress display")
    return parser


def main(argv: Optional[Sequence[str]] = None) -> int:
    """The command: exit status 0, 1 when a file failed, 2 for usage errors,
    130 when interrupted."""
    args = _parser().parse_args(argv)
    # Tasks must name functions of the importable module, not of __main__.
    from kalvo import corpus  # noqa: PLC0415

    client = None
    try:
        if args.scheduler:
            client = corpus._distributed().Client(args.scheduler, timeout=30)
        summary = corpus.extract(
            args.inputs, args.out_dir, client=client, f0=args.f0, frame_period=args.frame_period,
            f0_floor=args.f0_floor, f0_ceil=args.f0_ceil, voicing=args.voicing == "on",
            voicing_bias=args.voicing_bias,
            outputs=tuple(s for s in args.outputs.split(",") if s), format=args.format,
            coded_envelope=args.coded_envelope, coded_aperiodicity=args.coded_aperiodicity, dtype=args.dtype,
            threads_per_task=args.threads, force=args.force, progress=not args.quiet, compress=args.compress,
            workers=args.workers,
        )
    except (ValueError, FileNotFoundError, ImportError) as e:
        print(f"python3 -m kalvo.corpus: {e}", file=sys.stderr)
        return 2
    except OSError as e:
        print(f"python3 -m kalvo.corpus: {e}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        print("python3 -m kalvo.corpus: interrupted", file=sys.stderr)
        return 130
    finally:
        if client is not None:
            client.close()
    print(f"kalvo.corpus: {summary}", file=sys.stderr)
    return 1 if summary.failed else 0


if __name__ == "__main__":
    sys.exit(main())
