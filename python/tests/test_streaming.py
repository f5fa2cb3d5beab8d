"""StreamingSynthesizer: equality with the C synthesizer, independence of
block and buffer sizes, the ring protocol, copies of the caller's arrays,
refresh, close and the context manager."""

import gc

import numpy as np
import pytest

import kalvo
from conftest import smooth_parameters

FS = 16000
FFT = 512


@pytest.fixture(scope="module")
def stream_frames():
    return smooth_parameters(90, FFT, FS, np.random.default_rng(7))


def blocks_of(frames, sizes):
    """Splits (f0, sp, ap) into consecutive blocks of the given sizes (the
    last size repeats until the frames run out)."""
    f0, sp, ap = frames
    blocks, start, i = [], 0, 0
    while start < len(f0):
        size = sizes[min(i, len(sizes) - 1)]
        blocks.append((f0[start : start + size], sp[start : start + size], ap[start : start + size]))
        start += size
        i += 1
    return blocks


def run(blocks, buffer_size=128, slots=16, frame_period=5.0):
    """Feeds the blocks, pulling buffers whenever the ring is full and after
    each block; returns the whole output. The ring must span more than a
    buffer plus a pulse period past the delivered samples, or the stream
    locks: 16 slots of one 5 ms frame are 1280 samples."""
    kalvo.reseed_noise()
    out = []
    with kalvo.StreamingSynthesizer(FS, frame_period, FFT, buffer_size, slots) as s:
        for block in blocks:
            while not s.add_parameters(*block):
                assert not s.is_locked()
                buffer = s.synthesize()
                assert buffer is not None
                out.append(buffer)
            while (buffer := s.synthesize()) is not None:
                assert buffer.shape == (buffer_size,) and buffer.dtype == np.float64
                out.append(buffer)
    return np.concatenate(out)


@pytest.mark.parametrize(
    "sizes, buffer_size",
    [([90], 128), ([1], 128), ([3, 1, 7], 64), ([20], 300), ([90], 1)],
    ids=["one-block", "frame-by-frame", "mixed", "twenties-long-buffers", "one-sample-buffers"],
)
def test_stream_equals_library(reference, stream_frames, sizes, buffer_size):
    blocks = blocks_of(stream_frames, sizes)
    y = run(blocks, buffer_size=buffer_size)
    assert len(y) > FS * 0.3 and len(y) % buffer_size == 0
    assert np.array_equal(y, reference.stream(FS, 5.0, FFT, buffer_size, 16, blocks))


# Only the block sizes are free: segments of pulses near the start of a
# buffer lose their part before it, so the buffer size shapes the output.
@pytest.mark.parametrize("buffer_size", [64, 100])
def test_output_does_not_depend_on_block_sizes(stream_frames, buffer_size):
    whole = run(blocks_of(stream_frames, [90]), buffer_size=buffer_size)
    for sizes in ([1], [4, 9], [2], [45]):
        y = run(blocks_of(stream_frames, sizes), buffer_size=buffer_size)
        assert np.array_equal(y, whole), sizes


def test_ring_full_refusal_and_release(stream_frames):
    f0, sp, ap = stream_frames
    with kalvo.StreamingSynthesizer(FS, 5.0, FFT, 128, 2) as s:
        assert s.synthesize() is None  # nothing known yet
        assert s.add_parameters(f0[:20], sp[:20], ap[:20])
        assert s.add_parameters(f0[20:40], sp[20:40], ap[20:40])
        assert s.held_blocks == 2
        assert not s.add_parameters(f0[40:60], sp[40:60], ap[40:60])  # ring full
        assert s.blocks_added == 2 and not s.is_locked()
        delivered = 0
        while s.synthesize() is not None:
            delivered += 1
        assert delivered > 0 and s.synthesized_samples == delivered * 128
        assert s.oldest_block >= 1 and s.held_blocks == 2 - s.oldest_block
        assert s.add_parameters(f0[40:60], sp[40:60], ap[40:60])


def test_blocks_are_copied(stream_frames):
    blocks = blocks_of(stream_frames, [10])
    expected = run(blocks)
    kalvo.reseed_noise()
    out = []
    with kalvo.StreamingSynthesizer(FS, 5.0, FFT, 128, 4) as s:
        for f0, sp, ap in blocks:
            mine = [f0.copy(), sp.copy(), ap.copy()]
            while not s.add_parameters(*mine):
                out.append(s.synthesize())
            # The caller may overwrite and drop its arrays at once.
            for a in mine:
                a[...] = 1e30
            del mine
            gc.collect()
            while (buffer := s.synthesize()) is not None:
                out.append(buffer)
    assert np.array_equal(np.concatenate(out), expected)


def test_lock_and_refresh(stream_frames):
    f0, sp, ap = stream_frames
    # One slot and buffers far longer than a block: the ring fills before a
    # pulse beyond the first buffer is known.
    s = kalvo.StreamingSynthesizer(FS, 5.0, FFT, 4096, 1)
    assert not s.is_locked()
    assert s.add_parameters(f0[:5], sp[:5], ap[:5])
    assert s.synthesize() is None
    assert not s.add_parameters(f0[5:10], sp[5:10], ap[5:10])
    assert s.is_locked()
    s.refresh()
    assert not s.is_locked()
    assert (s.blocks_added, s.synthesized_samples, s.held_blocks) == (0, 0, 0)
    assert s.add_parameters(f0[:5], sp[:5], ap[:5])
    s.close()


def test_close_and_context_manager(stream_frames):
    f0, sp, ap = stream_frames
    with kalvo.StreamingSynthesizer(FS, 5.0, FFT, 128, 4) as s:
        assert not s.closed
        assert (s.fs, s.frame_period, s.fft_size, s.buffer_size, s.number_of_slots) == (FS, 5.0, FFT, 128, 4)
    assert s.closed
    for call in (lambda: s.synthesize(), lambda: s.add_parameters(f0, sp, ap), s.is_locked, s.refresh):
        with pytest.raises(ValueError, match="closed"):
            call()
    s.close()  # a second close does nothing


@pytest.mark.parametrize(
    "arguments, words",
    [
        ((0, 5.0, FFT, 128, 4), ["fs"]),
        ((FS, 0.05, FFT, 128, 4), ["frame_period", "1000"]),
        ((FS, float("nan"), FFT, 128, 4), ["frame_period"]),
        ((FS, 5.0, 500, 128, 4), ["fft_size", "power of two"]),
        ((FS, 5.0, 2, 128, 4), ["fft_size", "4"]),
        ((FS, 5.0, FFT, 0, 4), ["buffer_size"]),
        ((FS, 5.0, FFT, 128, 0), ["number_of_slots"]),
    ],
)
def test_constructor_refuses_bad_arguments(arguments, words):
    with pytest.raises(ValueError) as info:
        kalvo.StreamingSynthesizer(*arguments)
    for word in words:
        assert word in str(info.value)


def test_add_parameters_refuses_bad_blocks(stream_frames):
    f0, sp, ap = stream_frames
    with kalvo.StreamingSynthesizer(FS, 5.0, FFT, 128, 4) as s:
        cases = [
            ((f0[:0], sp[:0], ap[:0]), ["len(f0)"]),
            ((f0[:5], sp[:4], ap[:4]), ["sp", "row"]),
            ((f0[:5], sp[:5, :129], ap[:5, :129]), ["sp", "257"]),
            ((f0[:5], sp[:5], ap[:4]), ["ap", "shape"]),
            ((f0[:5], np.zeros_like(sp[:5]), ap[:5]), ["sp", "positive"]),
        ]
        for block, words in cases:
            with pytest.raises(ValueError) as info:
                s.add_parameters(*block)
            assert all(word in str(info.value) for word in words), (words, str(info.value))
        assert s.blocks_added == 0
