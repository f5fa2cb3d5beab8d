"""Concurrent calls from a thread pool give the results of sequential calls.

The calls release the GIL, so they really overlap. The ones that use the
process-wide noise generator (cheaptrick, d4c, synthesize) reseed it on entry
and draw from it throughout; without the module's lock, one call's reseed
would land in the middle of another's draws and change its result.
"""

import concurrent.futures
import functools

import numpy as np

import kalvo
from conftest import harmonic, smooth_parameters

FS = 16000


def stream(f0, sp, ap, buffer_size):
    """Output length and finiteness of a streaming run; its noise continues
    whatever state the other threads leave, so only its shape is fixed."""
    out = []
    with kalvo.StreamingSynthesizer(FS, 5.0, 512, buffer_size, 16) as s:
        for start in range(0, len(f0), 7):
            block = (f0[start : start + 7], sp[start : start + 7], ap[start : start + 7])
            while not s.add_parameters(*block):
                out.append(s.synthesize())
            while (buffer := s.synthesize()) is not None:
                out.append(buffer)
    y = np.concatenate(out)
    return len(y), bool(np.all(np.isfinite(y)))


def file_round_trip(directory, index, f0):
    path = directory / f"f0-{index}.bin"
    kalvo.write_f0(path, f0 * index)
    return kalvo.read_f0(path).f0


def tasks(tmp_path):
    rng = np.random.default_rng(11)
    x = harmonic(140.0, FS, 0.4) + 0.01 * rng.standard_normal(int(0.4 * FS))
    f0, t = kalvo.dio(x, FS)
    p_f0, sp, ap = smooth_parameters(50, 512, FS, rng)
    jobs = []
    for i in range(6):
        jobs += [
            functools.partial(kalvo.dio, x[i * 100 :], FS),
            functools.partial(kalvo.harvest, x[: 3000 + i * 500], FS),
            functools.partial(kalvo.stonemask, x, f0, t, FS),
            functools.partial(kalvo.cheaptrick, x, f0 * (1 + 0.01 * i), t, FS),
            functools.partial(kalvo.d4c, x, f0, t, FS, threshold=0.5 + 0.05 * i),
            functools.partial(kalvo.synthesize, p_f0, sp * (1 + i), ap, FS),
            functools.partial(kalvo.code_spectral_envelope, sp, FS, 10 + i),
            functools.partial(kalvo.code_aperiodicity, ap, FS),
            functools.partial(stream, p_f0, sp, ap, 64 + i),
            functools.partial(file_round_trip, tmp_path, i, f0),
        ]
    return jobs


def same(a, b):
    if isinstance(a, tuple):
        return len(a) == len(b) and all(same(u, v) for u, v in zip(a, b))
    if isinstance(a, np.ndarray):
        return np.array_equal(a, b)
    return a == b


def test_thread_pool_matches_sequential_calls(tmp_path):
    jobs = tasks(tmp_path)
    sequential = [job() for job in jobs]
    for _ in range(3):
        with concurrent.futures.ThreadPoolExecutor(max_workers=8) as pool:
            concurrent_results = list(pool.map(lambda job: job(), jobs))
        for job, expected, got in zip(jobs, sequential, concurrent_results):
            assert same(got, expected), job


def test_one_synthesizer_shared_by_threads():
    f0, sp, ap = smooth_parameters(200, 512, FS, np.random.default_rng(3))
    with kalvo.StreamingSynthesizer(FS, 5.0, 512, 128, 64) as s:
        for start in range(0, 200, 10):
            assert s.add_parameters(f0[start : start + 10], sp[start : start + 10], ap[start : start + 10])

        def pull(_):
            buffers = 0
            while s.synthesize() is not None:
                buffers += 1
            return buffers

        with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
            delivered = sum(pool.map(pull, range(4)))
        # Serialised calls: every buffer is delivered exactly once.
        assert s.synthesized_samples == delivered * 128 > 0


def test_thread_count_setting_leaves_every_result_unchanged():
    rng = np.random.default_rng(5)
    x = harmonic(130.0, FS, 0.3) + 0.01 * rng.standard_normal(int(0.3 * FS))
    f0, t = kalvo.dio(x, FS)
    p_f0, sp, ap = smooth_parameters(40, 1024, FS, rng)

    def run():
        return (
            kalvo.cheaptrick(x, f0, t, FS),
            kalvo.d4c(x, f0, t, FS),
            kalvo.synthesize(p_f0, sp, ap, FS),
        )

    default = kalvo.get_threads()
    assert 1 <= default <= 256
    try:
        kalvo.set_threads(1)
        assert kalvo.get_threads() == 1
        expected = run()
        for n in (2, 3, 8, 1000):
            kalvo.set_threads(n)
            assert kalvo.get_threads() == min(n, 256)
            assert same(run(), expected), n
    finally:
        kalvo.set_threads(0)
    assert kalvo.get_threads() == default
