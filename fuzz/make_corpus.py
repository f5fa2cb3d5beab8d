#!/usr/bin/env python3
"""Writes the seed corpora under fuzz/corpus/ (small crafted inputs).

The file readers get well-formed files of every kind the format allows and
a few damaged ones; the other targets get byte strings that decode (see
fuzz_input.h) to typical and to edge-case arguments. Run from anywhere; the
output is deterministic.
"""
import math
import os
import struct

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")


def write(target, name, data):
    os.makedirs(os.path.join(ROOT, target), exist_ok=True)
    with open(os.path.join(ROOT, target, name), "wb") as f:
        f.write(data)


# ---------------------------------------------------------------- WAV files
def wav(samples, bits=16, fs=16000, channels=1, fmt_size=16, fmt_id=1, extra=b"",
        data_size=None):
    width = bits // 8
    body = b""
    for s in samples:
        if bits == 8:
            body += struct.pack("<B", (int(s * 127) + 128) & 0xFF)
        else:
            v = int(s * (2 ** (bits - 1) - 1))
            body += (v & ((1 << bits) - 1)).to_bytes(width, "little")
    size = len(body) if data_size is None else data_size
    fmt = struct.pack("<HHIIHH", fmt_id, channels, fs, fs * width * channels, width * channels,
                      bits)
    chunks = b"fmt " + struct.pack("<I", fmt_size) + fmt + extra + b"data" + \
        struct.pack("<I", size) + body
    return b"RIFF" + struct.pack("<I", 4 + len(chunks)) + b"WAVE" + chunks


tone = [0.6 * math.sin(2 * math.pi * i / 16) for i in range(48)]
for bits in (8, 16, 24, 32):
    write("wavread", "pcm%d" % bits, wav(tone, bits=bits))
write("wavread", "list_chunk_before_data", wav(tone, extra=b"LIST" + struct.pack("<I", 4) + b"INFO"))
write("wavread", "data_cut_short", wav(tone, data_size=4000))
write("wavread", "empty_data", wav([]))
write("wavread", "stereo", wav(tone, channels=2))
write("wavread", "float_format", wav(tone, fmt_id=3))
write("wavread", "bits_12", wav(tone, bits=16)[:34] + b"\x0c\x00" + wav(tone, bits=16)[36:])
write("wavread", "no_data_tag", wav(tone).replace(b"data", b"dat?"))
write("wavread", "header_only", wav(tone)[:30])

# ------------------------------------------------------- parameter files
def f0_file(values, frame_period=5.0, frames=None):
    n = len(values) if frames is None else frames
    return b"F0  " + b"NOF " + struct.pack("<i", n) + b"FP  " + struct.pack("<d", frame_period) + \
        b"".join(struct.pack("<d", v) for v in values)


def matrix_file(kind, rows, fft_size, dimensions, fs=16000, frame_period=5.0, frames=None):
    n = len(rows) if frames is None else frames
    head = kind + b"NOF " + struct.pack("<i", n) + b"FP  " + struct.pack("<d", frame_period) + \
        b"FFT " + struct.pack("<i", fft_size) + b"NOD " + struct.pack("<i", dimensions) + \
        b"FS  " + struct.pack("<i", fs)
    return head + b"".join(struct.pack("<d", v) for row in rows for v in row)


write("read_f0", "five_frames", f0_file([0.0, 120.0, 121.5, 0.0, 99.0]))
write("read_f0", "no_frames", f0_file([]))
write("read_f0", "values_missing", f0_file([100.0, 101.0], frames=6))
write("read_f0", "negative_count", f0_file([], frames=-3))
write("read_f0", "text_form", b"0.00000 0.00000\r\n0.00500 120.00000\r\n")
write("read_f0", "header_cut", f0_file([1.0])[:14])

for target, kind in (("read_spectral_envelope", b"SPEC"), ("read_aperiodicity", b"AP  ")):
    full = [[0.5 + 0.1 * k + r for k in range(5)] for r in range(3)]
    write(target, "full_rows", matrix_file(kind, full, 8, 0))
    write(target, "coded_rows", matrix_file(kind, [[1.0, -0.5, 0.25]] * 2, 8, 3))
    write(target, "no_frames", matrix_file(kind, [], 1024, 0))
    write(target, "values_missing", matrix_file(kind, full[:1], 8, 0, frames=3))
    write(target, "negative_fft", matrix_file(kind, [], -8, 0))
    write(target, "header_cut", matrix_file(kind, full, 8, 0)[:30])
    write(target, "wrong_kind", matrix_file(b"XXXX", full, 8, 0))
# Coded rows the codec decodes, and rows it cannot: more envelope
# coefficients than fft_size / 2, fewer band values than the sampling rate has.
write("read_spectral_envelope", "coded_rows_at_half", matrix_file(b"SPEC", [[-3.0, 0.5, 0.1, 0.0]] * 2, 8, 4))
write("read_spectral_envelope", "coded_rows_beyond_half",
      matrix_file(b"SPEC", [[-3.0, 0.5, 0.1, 0.0, 0.2]] * 2, 8, 5))
write("read_spectral_envelope", "coded_rows_at_fft_size",
      matrix_file(b"SPEC", [[-3.0] * 1024] * 1, 1024, 1024))
write("read_aperiodicity", "coded_bands", matrix_file(b"AP  ", [[-20.0, -10.0, -5.0, -3.0, -1.0]] * 2, 2048, 5, fs=48000))
write("read_aperiodicity", "coded_bands_too_few", matrix_file(b"AP  ", [[-20.0, -10.0]] * 2, 2048, 2, fs=48000))


# ------------------------------------------------- argument-decoding targets
# The byte layouts follow the order in which each target asks FuzzInput for
# its arguments; bytes past the end of an input read as 0.
def u8(*values):
    return bytes(v & 0xFF for v in values)


def u16(v):
    return struct.pack("<H", int(v) & 0xFFFF)


def u32(v):
    return struct.pack("<I", int(v) & 0xFFFFFFFF)


NO = u8(0)  # OneIn(n) is false for a byte of 0


def unit(fraction):
    """Two bytes that DoubleInRange/LogInRange decode to `fraction` of the range."""
    return u16(round(fraction * 65535))


def pick(value, lo, hi):
    """Four bytes that IntInRange(lo, hi) decodes to value."""
    return u32(value - lo)


RATES = (1000, 8000, 11025, 16000, 22050, 24000, 32000, 44100, 48000, 96000, 192000)


def rate(index):
    """SamplingRate(): not the arbitrary branch, then the common rate `index`."""
    return NO + u8(index)


def length(n, longest):
    """Two bytes that Length(longest) decodes to about n samples."""
    return unit(math.log(n) / math.log(longest))


# Signal(): kind (1 constant tone, 2 glide), gain, f0, glide, harmonics,
# noise level, then one 16-bit noise value per sample (zeros past the end).
def signal(kind, gain=0.9, f0=0.45, harmonics=10):
    return u8(kind) + unit(gain) + unit(f0) + unit(0.5) + pick(harmonics, 1, 30) + unit(0.02)


for name, index, n in (("16k_tone", 3, 4000), ("48k_tone", 8, 6000), ("1k_tone", 0, 200),
                       ("192k_tone", 10, 20000)):
    quarter = RATES[index] // 4
    # fs, x_length, floor, ceil ratio, ceil == floor?, channels per octave,
    # frame period, speed, hostile allowed range?, allowed range, invalid?,
    # short?, signal
    dio = rate(index) + length(n, quarter) + unit(0.33) + unit(0.65) + NO + unit(0.7) + \
        unit(0.55) + pick(1, -2, 14) + NO + unit(0.1) + NO + NO + signal(1)
    write("dio", name, dio)
    # fs, x_length, low floor?, floor, ceil ratio, 1 ms frames?, frame
    # period, invalid?, non-finite samples?, signal
    harvest = rate(index) + length(min(n, RATES[index] // 10), RATES[index] // 10) + NO + unit(0.33) + unit(0.7) + NO + \
        unit(0.55) + NO + signal(2) + b""
    write("harvest", name, harvest)
write("dio", "empty", b"")
write("harvest", "empty", b"")

# fs, x_length, frames, per frame (time case, time, F0 case, F0), in place?,
# signal
stonemask = rate(3) + length(4000, 4000) + pick(6, 0, 24)
for i in range(6):
    stonemask += pick(5, 0, 9) + unit(i / 6.0) + pick(5, 0, 9) + unit(0.4)
stonemask += NO + signal(1, f0=0.45)
write("stonemask", "16k_six_frames", stonemask)
write("stonemask", "empty", b"")


# One frame of FrameF0 (case, value) and FrameSpectra (level, tilt, ripple,
# ripple width, aperiodicity at 0 Hz and at fs / 2).
def synthesis_frame(f0_case, f0_fraction):
    value = unit(f0_fraction) if f0_case >= 2 else b""  # cases 0 and 1: unvoiced, no value
    return pick(f0_case, 0, 7) + value + unit(0.7) + unit(0.4) + unit(0.3) + unit(0.5) + \
        unit(0.2) + unit(0.8)


# fs, fft exponent, frames, frame period, y_length, extreme?, frames, refused?
synthesis = rate(3) + pick(10, 1, 12) + pick(10, 2, 40) + unit(0.5) + u32(3000) + NO
synthesis += b"".join(synthesis_frame(4 if i % 4 else 0, 0.3) for i in range(10)) + NO
write("synthesis", "16k_voiced_and_unvoiced", synthesis)
write("synthesis", "empty", b"")
EXTREME = u8(5)  # OneIn(6) is true for a byte of 5


# An extreme frame whose envelope is ENVELOPES[index] in every bin (or every
# other bin): no aperiodicity override, then the envelope override.
ENVELOPES = ("zero", "subnormal", "smallest_subnormal", "largest", "huge")


def extreme_frame(f0_case, f0_fraction, index, every_other=False):
    return synthesis_frame(f0_case, f0_fraction) + NO + u8(2) + u8(index) + u8(every_other)


for index, name in enumerate(ENVELOPES):
    # 16 kHz, fft_size 1024, 12 frames, voiced and unvoiced, the lowest
    # clamped aperiodicity (ap at 0 Hz and fs / 2 both at the lowest).
    extreme = rate(3) + pick(10, 1, 12) + pick(12, 2, 40) + unit(0.5) + u32(3000) + EXTREME
    extreme += b"".join(extreme_frame(4 if i % 3 else 0, 0.3, index, i % 2 == 1)
                        for i in range(12)) + NO
    write("synthesis", "16k_%s_envelope" % name, extreme)

# fs, frame period, fft exponent, buffer size, slots, extreme?, then steps:
# add a block of 4 frames (step 0, size, frames, empty block first?), pull
# buffers (step 3)
realtime = rate(3) + unit(0.5) + pick(10, 2, 11) + pick(256, 1, 1024) + pick(6, 1, 12) + NO
for _ in range(6):
    realtime += pick(0, 0, 7) + pick(4, 1, 8) + \
        b"".join(synthesis_frame(5, 0.4) for _ in range(4)) + NO + pick(3, 0, 7)
write("synthesisrealtime", "16k_blocks", realtime)
write("synthesisrealtime", "empty", b"")
for index, name in enumerate(ENVELOPES):
    extreme = rate(3) + unit(0.5) + pick(10, 2, 11) + pick(256, 1, 1024) + pick(6, 1, 12) + EXTREME
    for block in range(6):
        extreme += pick(0, 0, 7) + pick(4, 1, 8) + \
            b"".join(extreme_frame(5 if block % 2 else 0, 0.4, index, i % 2 == 1)
                     for i in range(4)) + NO + pick(3, 0, 7)
    write("synthesisrealtime", "16k_%s_envelope" % name, extreme)

# low rate?, fs, power of two?, fft exponent, dimensions, frames, extreme?,
# rows, refused?
codec = NO + rate(8) + NO + pick(11, 2, 12) + pick(60, 1, 1024) + pick(3, 1, 6) + NO
codec += b"".join(unit(0.7) + unit(0.4) + unit(0.3) + unit(0.5) + unit(0.2) + unit(0.8)
                  for _ in range(3)) + NO
write("codec", "48k_rows", codec)
write("codec", "empty", b"")


# FrameTime (case, time) and AnalysisF0 (case, value) of one frame.
def analysis_frame(time_fraction, f0_case, f0_fraction):
    value = unit(f0_fraction) if f0_case not in (0, 3) else b""  # case 0: unvoiced, no value
    return pick(5, 0, 11) + unit(time_fraction) + pick(f0_case, 0, 9) + value


for name, index, n in (("16k_tone", 3, 4000), ("48k_tone", 8, 12000), ("8k_tone", 1, 2000)):
    quarter = RATES[index] // 4
    frames = b"".join(analysis_frame(i / 8.0, 0 if i == 3 else 5, 0.35) for i in range(8))
    # fs, x_length, frames, other floor?, other q1?, small fft?, frames,
    # NULL option?, signal
    for null, suffix in ((NO, ""), (u8(3), "_null_option")):  # OneIn(4): a byte of 3
        write("cheaptrick", name + suffix, rate(index) + length(n, quarter) + pick(8, 1, 24) + NO +
              NO + NO + frames + null + signal(1))
        # fs, x_length, frames, any row length?, fft exponent, threshold?,
        # frames, NULL option?, signal, refused?
        write("d4c", name + suffix, rate(index) + length(n, quarter) + pick(8, 1, 16) + NO +
              pick(11, 9, 13) + NO + frames + null + signal(1) + NO)
# A floor far below speech: the FFT size would exceed 2^30, so it is 0 and
# CheapTrick writes nothing.
write("cheaptrick", "16k_floor_too_low", rate(3) + length(4000, 4000) + pick(4, 1, 24) + u8(2) +
      u8(5) + unit(0.0) + NO + NO +
      b"".join(analysis_frame(i / 4.0, 5, 0.35) for i in range(4)) + signal(1))
write("cheaptrick", "empty", b"")
write("d4c", "empty", b"")

# fs, x_length, frames, per frame (time, F0), frame period, bias?, in place?,
# defaults?, signal
for name, index, n in (("16k_tone", 3, 4000), ("48k_tone", 8, 12000), ("8k_tone", 1, 2000)):
    quarter = RATES[index] // 4
    frames = b"".join(analysis_frame(i / 8.0, 0 if i == 3 else 5, 0.35) for i in range(8))
    write("voicing", name, rate(index) + length(n, quarter) + pick(8, 0, 24) + frames + NO +
          unit(0.62) + NO + NO + NO + signal(1))
write("voicing", "empty", b"")

# numeric: a raw double for matlab_round, an int for GetSuitableFFTSize, then
# fs and a floor for GetFFTSizeForCheapTrick (raw double when the byte is 1).
def raw_double(value):
    return struct.pack("<d", value)


write("numeric", "nan_and_2_30", raw_double(float("nan")) + u32(1 << 30) + NO + rate(3) + u8(1) +
      raw_double(1e-5))
write("numeric", "beyond_int_max", raw_double(2147483647.5) + u32(0x7FFFFFFF) + NO + rate(10) +
      u8(1) + raw_double(float("nan")))
write("numeric", "below_int_min", raw_double(-3e9) + u32(0x80000000) + u8(3) + u32(0) + u8(1) +
      raw_double(71.0))
write("numeric", "ordinary", raw_double(2.5) + u32(1000) + NO + rate(3) + u8(1) + raw_double(71.0))
write("numeric", "empty", b"")
