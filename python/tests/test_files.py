"""File bindings: round trips, equality with the C reader, path types, and
refused files raising exceptions with the library's message while nothing
is printed."""

import os
import pathlib
import struct

import numpy as np
import pytest

import kalvo


def wav_bytes(samples=b"\x00\x01\xff\x7f", fmt_size=16, format_id=1, channels=1, bits=16,
              fs=16000, extra=b"", data_tag=b"data", data_size=None):
    fmt = struct.pack("<HHIIHH", format_id, channels, fs, fs * 2, 2, bits)
    fmt += b"\x00" * (fmt_size - 16)
    size = len(samples) if data_size is None else data_size
    body = b"WAVE" + b"fmt " + struct.pack("<I", fmt_size) + fmt + extra + data_tag
    body += struct.pack("<i", size) + samples
    return b"RIFF" + struct.pack("<I", len(body)) + body


def test_wav_round_trip(tmp_path, rng):
    x = np.concatenate([rng.uniform(-1, 1, 1000), [1.0, -1.0, -2.0, 2.0, 0.0]])
    path = tmp_path / "out.wav"
    kalvo.wavwrite(path, x, 22050)
    assert path.stat().st_size == 44 + 2 * len(x)
    y, fs, bits = kalvo.wavread(path)
    assert (fs, bits) == (22050, 16) and y.dtype == np.float64
    expected = np.clip(np.trunc(x * 32767), -32768, 32767) / 32768
    assert np.array_equal(y, expected)


def test_wavread_equals_library(reference, example_wav):
    x, fs, bits = kalvo.wavread(example_wav)
    expected, expected_fs, expected_bits = reference.wavread(example_wav)
    assert (fs, bits) == (expected_fs, expected_bits) == (16000, 16)
    assert np.array_equal(x, expected) and len(x) > fs


@pytest.mark.parametrize(
    "content, samples",
    [
        pytest.param(wav_bytes(b"\x00\x80\xff\x7f"), [-1.0, 32767 / 32768], id="16-bit-extremes"),
        pytest.param(wav_bytes(b"\x80\x00\xff", bits=8), [0.0, -1.0, 127 / 128], id="8-bit"),
        pytest.param(wav_bytes(b"\x00\x00\x80", bits=24), [-1.0], id="24-bit"),
        pytest.param(wav_bytes(b"\x00\x01", extra=b"LIST\x04\x00\x00\x00abcd"), [256 / 32768], id="list-chunk"),
        pytest.param(wav_bytes(b""), [], id="empty"),
        pytest.param(wav_bytes(b"\x00\x40", data_size=6), [0.5, 0.0, 0.0], id="data-cut-short"),
    ],
)
def test_wavread_accepted_files(tmp_path, capfd, content, samples):
    path = tmp_path / "in.wav"
    path.write_bytes(content)
    x, _, _ = kalvo.wavread(path)
    assert np.array_equal(x, samples)
    assert capfd.readouterr().out == ""


@pytest.mark.parametrize(
    "content, message",
    [
        (b"RIFX" + wav_bytes()[4:], "RIFF error."),
        (b"RIF", "RIFF error."),
        (wav_bytes()[:8] + b"WAVX" + wav_bytes()[12:], "WAVE error."),
        (wav_bytes()[:12] + b"fmtx" + wav_bytes()[16:], "fmt error."),
        (wav_bytes(fmt_size=18), "fmt (2) error."),
        (wav_bytes(format_id=3), "Format ID error."),
        (wav_bytes(format_id=0xFFFE), "Format ID error."),
        (wav_bytes(channels=2), "This function cannot support stereo file"),
        (wav_bytes()[:30], "data error."),
        (wav_bytes(bits=12), "This function supports only 8, 16, 24 or 32 bits per sample"),
        (wav_bytes(data_tag=b"dat!"), "data error."),
        (wav_bytes(data_size=-2), "data error."),
    ],
)
def test_wavread_refused_files(tmp_path, capfd, content, message):
    path = tmp_path / "bad.wav"
    path.write_bytes(content)
    with pytest.raises(ValueError) as info:
        kalvo.wavread(path)
    assert str(info.value) == message
    assert capfd.readouterr().out == ""


def test_open_failures_raise_oserror(tmp_path, capfd):
    missing = tmp_path / "missing.wav"
    with pytest.raises(FileNotFoundError) as info:
        kalvo.wavread(missing)
    assert info.value.strerror == "File not found." and info.value.filename == str(missing)
    for read in (kalvo.read_f0, kalvo.read_spectral_envelope, kalvo.read_aperiodicity):
        with pytest.raises(FileNotFoundError, match="File cannot be opened."):
            read(missing)
    target = tmp_path / "no-such-directory" / "out"
    writes = [
        lambda: kalvo.wavwrite(target, [0.0], 16000),
        lambda: kalvo.write_f0(target, [100.0]),
        lambda: kalvo.write_f0(target, [100.0], text=True),
        lambda: kalvo.write_spectral_envelope(target, np.ones((1, 3)), 16000),
        lambda: kalvo.write_aperiodicity(target, np.ones((1, 3)), 16000),
    ]
    for write in writes:
        with pytest.raises(OSError) as info:
            write()
        assert info.value.strerror == "File cannot be opened."
    assert capfd.readouterr().out == ""


@pytest.mark.parametrize("kind", [str, pathlib.Path, os.fsencode])
def test_path_types(tmp_path, kind):
    path = kind(str(tmp_path / "p.wav"))
    kalvo.wavwrite(path, [0.25], 8000)
    assert kalvo.wavread(path)[1] == 8000
    kalvo.write_f0(path, [1.0, 2.0])
    assert np.array_equal(kalvo.read_f0(path).f0, [1.0, 2.0])


def test_bad_path_arguments():
    with pytest.raises(TypeError, match="path"):
        kalvo.wavread(3)
    with pytest.raises(ValueError, match="NUL"):
        kalvo.wavread("a\0b")


def test_f0_file_round_trip(tmp_path, capfd):
    f0 = np.array([0.0, 101.25, 220.5, 0.0, 333.0])
    path = tmp_path / "f0.bin"
    kalvo.write_f0(path, f0, frame_period=2.5)
    assert path.stat().st_size == 24 + 8 * len(f0)
    read = kalvo.read_f0(path)
    assert np.array_equal(read.f0, f0) and read.frame_period == 2.5
    assert np.array_equal(read.t, np.arange(5) / 1000.0 * 2.5)
    f0_values, t, frame_period = read  # a named tuple unpacks
    assert frame_period == 2.5

    text = tmp_path / "f0.txt"
    kalvo.write_f0(text, f0, frame_period=2.5, text=True)
    lines = text.read_bytes().split(b"\r\n")
    assert lines[1] == b"0.00250 101.25000" and lines[-1] == b"" and len(lines) == 6
    kalvo.write_f0(text, f0, t=[0.0, 0.1, 0.2, 0.3, 0.4], text=True)
    assert text.read_bytes().split(b"\r\n")[4] == b"0.40000 333.00000"
    read = kalvo.read_f0(text)  # the text form reads back
    assert np.array_equal(read.f0, f0) and np.array_equal(read.t, [0.0, 0.1, 0.2, 0.3, 0.4])
    assert read.frame_period == 100.0

    kalvo.write_f0(path, [])
    assert kalvo.read_f0(path).f0.shape == (0,)
    assert capfd.readouterr().out == ""


@pytest.mark.parametrize(
    "write, read",
    [
        (kalvo.write_spectral_envelope, kalvo.read_spectral_envelope),
        (kalvo.write_aperiodicity, kalvo.read_aperiodicity),
    ],
)
def test_matrix_file_round_trips(tmp_path, rng, write, read):
    full = rng.random((7, 513))
    path = tmp_path / "m.bin"
    write(path, full, 16000, frame_period=4.0)
    assert path.stat().st_size == 48 + 8 * full.size
    data, fs, frame_period, fft_size = read(path)
    assert np.array_equal(data, full) and (fs, frame_period, fft_size) == (16000, 4.0, 1024)

    coded = rng.random((7, 3))  # coded rows: any width other than fft_size // 2 + 1
    write(path, coded, 44100, fft_size=2048)
    result = read(path)
    assert np.array_equal(result.data, coded) and (result.fs, result.fft_size) == (44100, 2048)
    write(path, full, 16000, fft_size=1024)  # full rows with an explicit size
    assert read(path).data.shape == (7, 513)
    write(path, np.ones((0, 513)), 16000)
    assert read(path).data.shape == (0, 513)


def matrix_header(kind=b"SPEC", frames=2, fft_size=4, dimensions=0, fs=16000):
    return (kind + b"NOF " + struct.pack("<i", frames) + b"FP  " + struct.pack("<d", 5.0)
            + b"FFT " + struct.pack("<i", fft_size) + b"NOD " + struct.pack("<i", dimensions)
            + b"FS  " + struct.pack("<i", fs))


@pytest.mark.parametrize(
    "read, content, message",
    [
        (kalvo.read_spectral_envelope, matrix_header(b"AP  ") + bytes(48), "Header error."),
        (kalvo.read_aperiodicity, matrix_header() + bytes(48), "Header error."),
        (kalvo.read_spectral_envelope, b"SP", "Header error."),
        (kalvo.read_spectral_envelope, matrix_header()[:30], "Header is incomplete."),
        (kalvo.read_spectral_envelope, matrix_header(frames=-1), "Header announces a negative size."),
        (kalvo.read_aperiodicity, matrix_header(b"AP  ", fft_size=-4), "Header announces a negative size."),
        (kalvo.read_spectral_envelope, matrix_header() + bytes(47), "File holds fewer values than its header announces."),
        (kalvo.read_spectral_envelope, matrix_header(frames=2**31 - 1, dimensions=2**31 - 1) + bytes(64),
         "File holds fewer values than its header announces."),
        (kalvo.read_f0, b"F0  NOF " + struct.pack("<i", 3) + b"FP  " + struct.pack("<d", 5.0) + bytes(16),
         "File holds fewer values than its header announces."),
        (kalvo.read_f0, b"F0  NOF " + struct.pack("<i", -3) + b"FP  " + struct.pack("<d", 5.0),
         "Header announces a negative size."),
        (kalvo.read_f0, b"F0  NOF ", "Header is incomplete."),
    ],
)
def test_refused_parameter_files(tmp_path, capfd, read, content, message):
    path = tmp_path / "bad.bin"
    path.write_bytes(content)
    with pytest.raises(ValueError) as info:
        read(path)
    assert str(info.value) == message
    assert capfd.readouterr().out == ""


def test_coded_matrix_needs_columns(tmp_path):
    with pytest.raises(ValueError, match="columns"):
        kalvo.write_aperiodicity(tmp_path / "a", np.ones((3, 0)), 8000, fft_size=256)
    with pytest.raises(ValueError, match="columns"):
        kalvo.write_spectral_envelope(tmp_path / "s", np.ones((3, 1)), 8000)


@pytest.mark.parametrize("frame_period", [5.0, 2.5, 1.0, 10.0 / 3.0])
def test_text_f0_round_trip(tmp_path, rng, frame_period):
    # What write_f0 writes, read_f0 reads: the five decimals of the text.
    f0 = np.where(rng.random(400) < 0.3, 0.0, rng.uniform(60.0, 600.0, 400))
    path = tmp_path / "f0.txt"
    kalvo.write_f0(path, f0, frame_period=frame_period, text=True)
    read = kalvo.read_f0(path)
    times = np.arange(400) / 1000.0 * frame_period
    assert np.array_equal(read.f0, [float("%.5f" % v) for v in f0])
    assert np.array_equal(read.t, [float("%.5f" % v) for v in times])
    assert abs(read.frame_period - frame_period) < 1e-5


@pytest.mark.parametrize(
    "content, f0, t, frame_period",
    [
        pytest.param(b"0.00000 0.00000\r\n0.00500 120.50000\r\n", [0.0, 120.5], [0.0, 0.005], 5.0, id="CRLF"),
        pytest.param(b"0.00000 0.00000\n0.00500 120.50000\n", [0.0, 120.5], [0.0, 0.005], 5.0, id="LF"),
        pytest.param(b"0.1 100\n0.2 200", [100.0, 200.0], [0.1, 0.2], 100.0, id="last-line-unended"),
        pytest.param(b"0.00000 99.00000\r\n", [99.0], [0.0], float("nan"), id="one-frame"),
        pytest.param(b"", [], [], float("nan"), id="empty"),
    ],
)
def test_text_f0_line_endings(tmp_path, capfd, content, f0, t, frame_period):
    path = tmp_path / "f0.txt"
    path.write_bytes(content)
    read = kalvo.read_f0(path)
    assert np.array_equal(read.f0, f0) and np.array_equal(read.t, t)
    assert read.frame_period == frame_period or (np.isnan(frame_period) and np.isnan(read.frame_period))
    assert capfd.readouterr().out == ""


@pytest.mark.parametrize(
    "content, message",
    [
        (b"0.0 100.0\r\n0.005\r\n", "^Line 2 of the text F0 file .* is not a time and an F0 value.$"),
        (b"0.0 100.0\n\n0.010 90.0\n", "^Line 2 of"),
        (b"hello world\n", "^Header error.$"),
        (b"SPEC", "^Header error.$"),
    ],
)
def test_text_f0_refusals(tmp_path, capfd, content, message):
    path = tmp_path / "f0.txt"
    path.write_bytes(content)
    with pytest.raises(ValueError, match=message):
        kalvo.read_f0(path)
    assert capfd.readouterr().out == ""


def test_folders_are_reported_as_folders(tmp_path, capfd):
    # The library's readers would print "RIFF error." or "Header error." for a
    # folder; Python names the problem and prints nothing.
    for read in (kalvo.wavread, kalvo.read_f0, kalvo.read_spectral_envelope, kalvo.read_aperiodicity):
        with pytest.raises(IsADirectoryError) as info:
            read(tmp_path)
        assert info.value.filename == str(tmp_path), read
    assert capfd.readouterr().out == ""
