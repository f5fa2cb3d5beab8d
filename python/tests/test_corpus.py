"""kalvo.corpus on real Dask clusters: outputs equal to kalvo batch and to
in-process analysis in every format, resumption, failing files, a worker
killed mid-run, and a scheduler and workers started as separate processes.

The cluster tests skip when Dask's distributed package is missing; the
comparisons with kalvo batch skip when KALVO_CLI (set by CTest) does not name
the program."""

from __future__ import annotations

import json
import os
import pathlib
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

import kalvo
from kalvo import corpus

ROOT = pathlib.Path(__file__).resolve().parents[2]
EXAMPLES = ROOT / "examples"
SHARED_SPEECH = ROOT.parent / "shared" / "data" / "speech"
KALVO_CLI = os.environ.get("KALVO_CLI")


def need_distributed():
    return pytest.importorskip("distributed")


@pytest.fixture(scope="module")
def client():
    """Three worker processes, one thread each, shared by the tests of this file."""
    distributed = need_distributed()
    cluster = distributed.LocalCluster(n_workers=3, threads_per_worker=1, processes=True, memory_limit=0,
                                       dashboard_address=":0", silence_logs=50)
    c = distributed.Client(cluster)
    try:
        c.wait_for_workers(3, timeout=60)
        yield c
    finally:
        c.close(timeout=30)
        cluster.close(timeout=30)


def speech_files():
    """The bundled recordings and, when present, the shared ones (16, 32 and 48 kHz)."""
    files = sorted(EXAMPLES.glob("*.wav"))
    if SHARED_SPEECH.is_dir():
        files += [SHARED_SPEECH / n for n in ("arctic_bdl_a0001_32k.wav", "alsa_front_center_48k.wav")
                  if (SHARED_SPEECH / n).exists()]
    return files


@pytest.fixture(scope="module")
def tree(tmp_path_factory):
    """An input tree as kalvo batch walks it: nested folders, an upper-case
    extension, a file that is not audio and a stale temporary file (both
    ignored)."""
    root = tmp_path_factory.mktemp("corpus") / "in"
    (root / "a" / "b").mkdir(parents=True)
    files = speech_files()
    # With the bundled recordings alone the first two places are filled.
    places = ["three.wav", "a/b/two.WAV", "a/one.wav", "a/b/four.wav"]
    for source, place in zip(files, places):
        shutil.copyfile(source, root / place)
    (root / "notes.txt").write_text("not audio")
    (root / "a" / (corpus.TEMPORARY_PREFIX + "x.wav-123")).write_bytes(b"partial")
    return root


def analyse(path, f0="harvest", frame_period=5.0):
    """In-process reference: kalvo.analyze on the file's samples."""
    x, fs, _ = kalvo.wavread(path)
    return (fs,) + kalvo.analyze(x, fs, f0_method=f0, frame_period=frame_period)


@pytest.fixture(scope="module")
def references(tree):
    return {str(p.relative_to(tree).with_suffix("")): analyse(p)
            for p in sorted(tree.rglob("*")) if p.suffix.lower() == ".wav" and not p.name.startswith(".")}


def run_batch(in_dir, out_dir, *extra):
    if not KALVO_CLI:
        pytest.skip("KALVO_CLI is not set: no kalvo program to compare with")
    result = subprocess.run([KALVO_CLI, "batch", str(in_dir), str(out_dir), "-q", "-j", "3", *extra],
                            capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stderr
    return result


def temporaries(folder):
    return [p for p in pathlib.Path(folder).rglob("*") if p.name.startswith(corpus.TEMPORARY_PREFIX)]


def test_parameter_files_byte_identical_to_batch(client, tree, tmp_path):
    run_batch(tree, tmp_path / "batch")
    summary = corpus.extract(tree, tmp_path / "corpus", client=client, format="kalvo", progress=False)
    assert not summary.failed and len(summary.done) == len(speech_files())
    written = sorted(p.relative_to(tmp_path / "batch") for p in (tmp_path / "batch").rglob("*") if p.is_file())
    assert len(written) == 4 * len(summary.done)  # three parameter files and the record
    for name in written:
        assert (tmp_path / "corpus" / name).read_bytes() == (tmp_path / "batch" / name).read_bytes(), name
    assert not temporaries(tmp_path / "corpus")


# format, dtype, coded envelope, coded aperiodicity, threads per task
LAYOUTS = [
    pytest.param("npz", "float64", None, False, 1, id="npz-float64"),
    pytest.param("npz", "float32", None, False, 2, id="npz-float32-two-threads"),
    pytest.param("npy", "float64", None, False, 1, id="npy-float64"),
    pytest.param("npz", "float32", 40, True, 1, id="npz-float32-coded"),
    pytest.param("npy", "float64", 24, False, 1, id="npy-float64-coded-envelope"),
]


@pytest.mark.parametrize("format, dtype, coded_envelope, coded_aperiodicity, threads", LAYOUTS)
def test_arrays_equal_in_process_analysis(client, tree, references, tmp_path, format, dtype, coded_envelope,
                                          coded_aperiodicity, threads):
    summary = corpus.extract(tree, tmp_path, client=client, format=format, dtype=dtype,
                             coded_envelope=coded_envelope, coded_aperiodicity=coded_aperiodicity,
                             threads_per_task=threads, progress=False)
    assert not summary.failed and len(summary.done) == len(references)
    suffix = ".npz" if format == "npz" else ""
    for name, (fs, f0, t, sp, ap) in references.items():
        fft_size = 2 * (sp.shape[1] - 1)
        want_sp = kalvo.code_spectral_envelope(sp, fs, coded_envelope) if coded_envelope else sp
        bands = kalvo.get_num_aperiodicities(fs)
        want_ap = kalvo.code_aperiodicity(ap, fs) if coded_aperiodicity and bands else ap
        stored = corpus.load(tmp_path / (name + suffix), decode=False)
        assert (stored.fs, stored.fft_size, stored.frame_period) == (fs, fft_size, 5.0), name
        assert (stored.coded_envelope, stored.coded_aperiodicity) == (
            coded_envelope or 0, bands if coded_aperiodicity else 0), name
        assert stored.t.dtype == np.float64 and np.array_equal(stored.t, t), name
        for got, want in ((stored.f0, f0), (stored.sp, want_sp), (stored.ap, want_ap)):
            assert got.dtype == np.dtype(dtype), name
            # float32: the float64 result rounded once, so equal to its cast
            assert np.array_equal(got, want.astype(dtype)), name
        assert stored.options["format"] == format and stored.version == kalvo.version()
        if format == "npy":
            mapped = corpus.load(tmp_path / name, decode=False, mmap=True)
            assert isinstance(mapped.sp, np.memmap) and np.array_equal(mapped.sp, stored.sp), name
        decoded = corpus.load(tmp_path / (name + suffix))
        if coded_envelope:
            expected = kalvo.decode_spectral_envelope(want_sp.astype(dtype), fs, fft_size).astype(dtype)
            assert decoded.sp.shape == sp.shape and np.array_equal(decoded.sp, expected), name
        if coded_aperiodicity and bands:
            expected = kalvo.decode_aperiodicity(want_ap.astype(dtype), fs, fft_size).astype(dtype)
            assert decoded.ap.shape == ap.shape and np.array_equal(decoded.ap, expected), name
    assert not temporaries(tmp_path)


def test_npz_readable_by_numpy_alone(client, tree, tmp_path):
    corpus.extract(tree, tmp_path, client=client, outputs=("f0", "ap"), compress=True, progress=False)
    with np.load(tmp_path / "three.npz", allow_pickle=False) as archive:
        assert set(archive.files) == {"f0", "t", "ap", "fs", "frame_period", "fft_size", "coded_envelope",
                                      "coded_aperiodicity", "options", "version"}
        assert archive["f0"].dtype == np.float32 and archive["ap"].shape[0] == archive["t"].shape[0]
        assert json.loads(str(archive["options"]))["compress"] is True
    features = corpus.load(tmp_path / "three.npz")
    assert features.sp is None and features.ap.shape[1] == features.fft_size // 2 + 1


def test_batch_parameter_files_load_like_corpus_output(client, tree, references, tmp_path):
    run_batch(tree, tmp_path / "batch", "--coded-envelope", "30", "--coded-aperiodicity")
    corpus.extract(tree, tmp_path / "corpus", client=client, format="npz", dtype="float64", coded_envelope=30,
                   coded_aperiodicity=True, progress=False)
    for name in references:
        for decode in (False, True):
            files = corpus.load(tmp_path / "batch" / name, decode=decode)
            archive = corpus.load(tmp_path / "corpus" / (name + ".npz"), decode=decode)
            # the options of batch's record
            assert (files.options["coded_envelope"], files.options["coded_aperiodicity"]) == (30, True)
            for field in ("f0", "t", "sp", "ap"):
                assert np.array_equal(getattr(files, field), getattr(archive, field)), (name, field)
            for field in ("fs", "frame_period", "fft_size", "coded_envelope", "coded_aperiodicity"):
                assert getattr(files, field) == getattr(archive, field), (name, field)
    for suffix in (".f0", ".sp"):
        assert corpus.load(tmp_path / "batch" / ("three" + suffix)).fs == references["three"][0]


def make_inputs(folder, count, seconds=6.0):
    """count recordings of a few seconds each, made from the bundled ones."""
    folder.mkdir(parents=True, exist_ok=True)
    sources = [kalvo.wavread(p)[:2] for p in sorted(EXAMPLES.glob("*.wav"))]
    paths = []
    for i in range(count):
        x, fs = sources[i % len(sources)]
        y = np.tile(x, int(np.ceil(seconds * fs / len(x))))[: int(seconds * fs)]
        path = folder / f"utt{i:02d}.wav"
        kalvo.wavwrite(path, y * 0.9, fs)
        paths.append(path)
    return paths


def test_failing_files_reported_resume_and_redo(client, tmp_path):
    good = make_inputs(tmp_path / "in", 3, seconds=2.0)
    (tmp_path / "in" / "broken.wav").write_bytes(b"RIFF\x10\x00\x00\x00WAVEjunkjunk")
    (tmp_path / "in" / "empty.wav").write_bytes(b"")
    kalvo.wavwrite(tmp_path / "in" / "short.wav", np.zeros(40), 16000)
    kalvo.wavwrite(tmp_path / "in" / "low_rate.wav", np.zeros(8000), 1000)
    shutil.copyfile(good[2], tmp_path / "in" / "utt02.WAV")  # first in order: utt02.wav clashes
    out = tmp_path / "out"

    def run(**options):
        return corpus.extract(tmp_path / "in", out, client=client, progress=False, **options)

    first = run()
    assert first.done == ["utt00.wav", "utt01.wav", "utt02.WAV"]
    reasons = dict(first.failed)
    assert set(reasons) == {"broken.wav", "empty.wav", "short.wav", "low_rate.wav", "utt02.wav"}
    assert "too short to analyse: 40 samples" in reasons["short.wav"]
    assert "too high for a sampling rate of 1000 Hz" in reasons["low_rate.wav"]
    assert reasons["utt02.wav"] == "same output names as utt02.WAV"
    assert "WAV" in reasons["broken.wav"] and reasons["empty.wav"]
    assert not list(out.glob("broken*")) and not temporaries(out)

    written = {p: p.stat().st_mtime_ns for p in out.glob("utt*.npz")}
    again = run()
    assert again.skipped == first.done and not again.done and len(again.failed) == len(first.failed)
    assert {p: p.stat().st_mtime_ns for p in out.glob("utt*.npz")} == written

    os.utime(good[1], ns=(good[1].stat().st_atime_ns, good[1].stat().st_mtime_ns - 10**9))  # an older copy
    assert run().done == ["utt01.wav"]
    assert run(frame_period=10.0).done == first.done
    assert corpus.load(out / "utt02.npz").frame_period == 10.0
    assert run(frame_period=10.0, force=True).done == first.done
    assert run(frame_period=10.0, format="kalvo").done == first.done
    assert run(frame_period=10.0, format="kalvo").skipped == first.done
    assert run(frame_period=10.0).done == first.done  # the record names the format last written
    assert run(frame_period=10.0).skipped == first.done
    (out / "utt01.npz").write_bytes(b"damaged")
    assert run(frame_period=10.0).done == ["utt01.wav"]


@pytest.mark.parametrize("format, batch_options", [("kalvo", []), ("npz", ["--format", "npz"])])
def test_records_shared_with_batch(client, tree, tmp_path, format, batch_options):
    """Either tool skips what the other did with the same options: the same
    record, byte for byte."""
    run_batch(tree, tmp_path / "batch", *batch_options)
    summary = corpus.extract(tree, tmp_path / "batch", client=client, format=format, progress=False)
    assert len(summary.skipped) == len(speech_files()) and not summary.done
    corpus.extract(tree, tmp_path / "corpus", client=client, format=format, progress=False)
    records = sorted(p.relative_to(tmp_path / "corpus") for p in (tmp_path / "corpus").rglob("*.kalvo.json"))
    assert len(records) == len(speech_files())
    for name in records:
        assert (tmp_path / "corpus" / name).read_bytes() == (tmp_path / "batch" / name).read_bytes(), name
    again = run_batch(tree, tmp_path / "corpus", *batch_options)
    assert f"{len(records)} skipped" in again.stderr
    other = run_batch(tree, tmp_path / "corpus", *batch_options, "--frame-period", "10")
    assert f"{len(records)} done" in other.stderr


def test_worker_killed_mid_run(tmp_path):
    """A worker killed while it writes: its task runs again elsewhere, every
    output is complete, and the dead worker's temporary file is removed."""
    distributed = need_distributed()
    inputs = make_inputs(tmp_path / "in", 12)
    expected = {p.stem: kalvo.harvest(kalvo.wavread(p)[0], kalvo.wavread(p)[1])[0] for p in inputs[:2]}
    cluster = distributed.LocalCluster(n_workers=3, threads_per_worker=1, processes=True, memory_limit=0,
                                       dashboard_address=":0", silence_logs=50)
    c = distributed.Client(cluster)
    try:
        c.wait_for_workers(3, timeout=60)
        pids = set(c.run(os.getpid).values())
        result = {}
        runner = threading.Thread(target=lambda: result.update(summary=corpus.extract(
            tmp_path / "in", tmp_path / "out", client=c, outputs=("f0", "sp"), progress=False)))
        runner.start()
        left_behind, killed = kill_a_writer(tmp_path / "out", pids, runner)
        runner.join(timeout=180)
        assert not runner.is_alive(), "the run did not finish"
        assert left_behind is not None, "no worker was caught writing"
        assert not left_behind.exists() and not temporaries(tmp_path / "out")
        assert killed not in c.run(os.getpid).values()
    finally:
        c.close(timeout=30)
        cluster.close(timeout=30)
    summary = result["summary"]
    assert summary.done == [p.name for p in inputs] and not summary.failed
    for p in inputs:
        features = corpus.load(tmp_path / "out" / (p.stem + ".npz"))
        assert features.sp.shape == (len(features.t), 513)
        if p.stem in expected:
            assert np.array_equal(features.f0, expected[p.stem].astype(np.float32))


def kill_a_writer(out, pids, runner, attempts=20):
    """SIGKILLs a worker of this cluster (its pid is in the temporary file's
    name) while it holds a temporary output; returns that file, which the
    dead worker can no longer remove, and the pid."""
    deadline = time.monotonic() + 120
    while runner.is_alive() and time.monotonic() < deadline and attempts > 0:
        for path in temporaries(out):
            # .kalvo-tmp-<name>.<pid>-<six characters>
            pid_text = path.name.rsplit("-", 1)[0].rsplit(".", 1)[-1]
            pid = int(pid_text) if pid_text.isdigit() else -1
            if pid not in pids:
                continue
            os.kill(pid, signal.SIGKILL)
            time.sleep(0.2)
            if path.exists():
                return path, pid
            attempts -= 1
        time.sleep(0.005)
    return None, None


def test_inputs_as_list_and_text_file(client, tmp_path):
    paths = make_inputs(tmp_path / "in" / "x", 2, seconds=1.0) + make_inputs(tmp_path / "in" / "y", 1, seconds=1.0)
    listing = tmp_path / "in" / "list.txt"
    listing.write_text("# utterances\n\nx/utt00.wav\n" + str(paths[1]) + "\n")
    from_list = corpus.extract(paths, tmp_path / "a", client=client, outputs=("f0",), progress=False)
    assert from_list.done == ["x/utt00.wav", "x/utt01.wav", "y/utt00.wav"]
    from_file = corpus.extract(listing, tmp_path / "b", client=client, outputs=("f0",), progress=False)
    assert from_file.done == ["utt00.wav", "utt01.wav"]
    assert (tmp_path / "b" / "utt01.npz").exists()
    one = corpus.extract(paths[2], tmp_path / "c", client=client, outputs=("f0",), progress=False)
    assert one.done == ["utt00.wav"]


def test_output_folder_inside_the_input_folder_is_not_walked(client, tmp_path):
    make_inputs(tmp_path / "in", 1, seconds=1.0)
    make_inputs(tmp_path / "in" / "features" / "old", 1, seconds=1.0)  # audio among the outputs
    summary = corpus.extract(tmp_path / "in", tmp_path / "in" / "features", client=client, outputs=("f0",),
                             progress=False)
    assert summary.done == ["utt00.wav"]
    (tmp_path / "empty").mkdir()
    # nothing to do: no cluster is started, no client needed
    assert corpus.extract(tmp_path / "empty", tmp_path / "x", progress=False).total == 0


def test_voicing_decided_before_the_spectral_analysis(client, tmp_path):
    make_inputs(tmp_path / "in", 1, seconds=3.0)
    corpus.extract(tmp_path / "in", tmp_path / "out", client=client, voicing=True, voicing_bias=0.5,
                   dtype="float64", progress=False)
    x, fs, _ = kalvo.wavread(tmp_path / "in" / "utt00.wav")
    f0, t = kalvo.harvest(x, fs)
    decided = kalvo.decide_voicing(x, fs, t, f0, 5.0, bias=0.5)
    assert (decided == 0).sum() > (f0 == 0).sum()  # the decision unvoiced some frames
    stored = corpus.load(tmp_path / "out" / "utt00.npz")
    assert np.array_equal(stored.f0, decided)
    assert np.array_equal(stored.sp, kalvo.cheaptrick(x, decided, t, fs))
    assert np.array_equal(stored.ap, kalvo.d4c(x, decided, t, fs))
    assert stored.options["voicing"] is True and stored.options["voicing_bias"] == 0.5


def test_npy_target_that_is_not_a_feature_folder_is_kept(client, tmp_path):
    make_inputs(tmp_path / "in", 1, seconds=1.0)
    (tmp_path / "out" / "utt00").mkdir(parents=True)
    (tmp_path / "out" / "utt00" / "mine.txt").write_text("keep")
    summary = corpus.extract(tmp_path / "in", tmp_path / "out", client=client, format="npy", progress=False)
    assert "not a folder of .npy features" in dict(summary.failed)["utt00.wav"]
    assert (tmp_path / "out" / "utt00" / "mine.txt").read_text() == "keep"
    shutil.rmtree(tmp_path / "out" / "utt00")
    assert corpus.extract(tmp_path / "in", tmp_path / "out", client=client, format="npy", progress=False).done
    assert corpus.extract(tmp_path / "in", tmp_path / "out", client=client, format="npy", dtype="float64",
                          progress=False).done  # an earlier feature folder is replaced
    assert corpus.load(tmp_path / "out" / "utt00").f0.dtype == np.float64
    assert not temporaries(tmp_path / "out")


@pytest.mark.parametrize(
    "options, message",
    [
        ({"f0": "yin"}, "f0 must be"),
        ({"voicing_bias": 1.0}, "only with voicing=True"),
        ({"voicing": True, "voicing_bias": 25.0}, "voicing_bias must be"),
        ({"frame_period": 0.0}, "frame_period"),
        ({"f0_floor": 5.0}, "below 10 Hz"),
        ({"f0_floor": 300.0, "f0_ceil": 200.0}, "must be below f0_ceil"),
        ({"outputs": ("f0", "mfcc")}, "outputs"),
        ({"outputs": ()}, "outputs"),
        ({"format": "hdf5"}, "format"),
        ({"coded_envelope": 0}, "coded_envelope"),
        ({"dtype": "float16"}, "dtype"),
        ({"dtype": "no such type"}, "dtype"),
        ({"threads_per_task": 0}, "threads_per_task"),
        ({"workers": 0}, "workers"),
    ],
)
def test_bad_options_refused_before_any_work(tmp_path, options, message):
    with pytest.raises(ValueError, match=message):
        corpus.extract(tmp_path, tmp_path / "out", progress=False, **options)
    assert not (tmp_path / "out").exists() or not any((tmp_path / "out").iterdir())


def test_without_distributed(tmp_path):
    """kalvo and kalvo.corpus.load work without Dask; extract says what to install."""
    make_inputs(tmp_path / "in", 1, seconds=1.0)
    code = (
        "import sys; sys.modules['distributed'] = None\n"
        "import kalvo, kalvo.corpus as c\n"
        "assert 'distributed' not in [m for m in sys.modules if sys.modules[m] is not None]\n"
        f"try:\n    c.extract({str(tmp_path / 'in')!r}, {str(tmp_path / 'out')!r}, progress=False)\n"
        "except ImportError as e:\n    print(e)\n"
    )
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    assert "install python3-distributed" in result.stdout


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def stop(processes):
    for p in processes:
        if p.poll() is None:
            p.terminate()
    for p in processes:
        try:
            p.wait(timeout=20)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait(timeout=20)


def test_scheduler_and_workers_as_separate_processes(tmp_path):
    """A user's cluster: dask-scheduler and dask-worker started on their own,
    reached by address from the API and from python3 -m kalvo.corpus."""
    distributed = need_distributed()
    scheduler_program = shutil.which("dask-scheduler")
    worker_program = shutil.which("dask-worker")
    if not scheduler_program or not worker_program:
        pytest.skip("dask-scheduler or dask-worker is not installed")
    inputs = make_inputs(tmp_path / "in", 4, seconds=1.5)
    address = f"tcp://127.0.0.1:{free_port()}"
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    quiet = {"stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL, "env": env}
    processes = [subprocess.Popen([scheduler_program, "--host", "127.0.0.1", "--port", address.rsplit(":", 1)[1],
                                   "--no-dashboard"], **quiet)]
    try:
        processes += [subprocess.Popen([worker_program, address, "--nworkers", "2", "--nthreads", "1",
                                        "--no-dashboard", "--memory-limit", "0"], **quiet)]
        with distributed.Client(address, timeout=60) as c:
            c.wait_for_workers(2, timeout=60)
            summary = corpus.extract(tmp_path / "in", tmp_path / "api", client=c, dtype="float64", progress=False)
        assert summary.done == [p.name for p in inputs]
        command = [sys.executable, "-m", "kalvo.corpus", str(tmp_path / "in"), str(tmp_path / "cli"),
                   "--scheduler", address, "--dtype", "float64"]
        result = subprocess.run(command, capture_output=True, text=True, timeout=120, env=env)
        assert result.returncode == 0, result.stderr
        assert "4 files: 4 done, 0 skipped, 0 failed" in result.stderr
    finally:
        stop(processes)
    x, fs, _ = kalvo.wavread(inputs[0])
    f0, t, sp, ap = kalvo.analyze(x, fs)
    for where in ("api", "cli"):
        features = corpus.load(tmp_path / where / "utt00.npz")
        assert np.array_equal(features.f0, f0) and np.array_equal(features.sp, sp) and np.array_equal(features.ap, ap)


def test_command_line_local_cluster(tmp_path):
    need_distributed()
    make_inputs(tmp_path / "in", 2, seconds=1.0)
    (tmp_path / "in" / "bad.wav").write_bytes(b"nothing")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))

    def run(*args):
        return subprocess.run([sys.executable, "-m", "kalvo.corpus", *args], capture_output=True, text=True,
                              timeout=120, env=env)

    result = run(str(tmp_path / "in"), str(tmp_path / "out"), "--workers", "2", "--format", "kalvo", "--outputs",
                 "f0,sp", "--coded-envelope", "20", "-q")
    assert result.returncode == 1, result.stderr
    assert "3 files: 2 done, 0 skipped, 1 failed" in result.stderr and "failed: bad.wav: " in result.stderr
    assert sorted(p.name for p in (tmp_path / "out").glob("utt00*")) == ["utt00.f0", "utt00.kalvo.json", "utt00.sp"]
    assert corpus.load(tmp_path / "out" / "utt00", decode=False).coded_envelope == 20
    usage = run(str(tmp_path / "in"), str(tmp_path / "out"), "--frame-period", "-1")
    assert usage.returncode == 2 and "frame_period" in usage.stderr


def readme_blocks():
    readme = (ROOT / "README.md").read_text()
    section = readme[readme.index("### Corpora on a cluster"):]
    section = section[: section.index("\n## ")]
    import re

    return re.findall(r"```python\n(.*?)```", section, re.S)


def test_readme_examples_run(tmp_path):
    """The extraction example as a script, then the dataset over its output
    (with a stand-in for the torch module when PyTorch is not installed)."""
    need_distributed()
    extraction, dataset = readme_blocks()
    make_inputs(tmp_path / "corpus" / "a", 2, seconds=1.0)
    (tmp_path / "example.py").write_text(extraction)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    result = subprocess.run([sys.executable, "example.py"], cwd=tmp_path, capture_output=True, text=True,
                            timeout=180, env=env)
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith("2 files: 2 done, 0 skipped, 0 failed")
    try:
        import torch  # noqa: F401
        stand_in = ""
    except ImportError:
        stand_in = (
            "import sys, types\n"
            "torch = types.ModuleType('torch')\n"
            "torch.utils = types.SimpleNamespace(data=types.SimpleNamespace(Dataset=object))\n"
            "torch.from_numpy = lambda a: a\n"
            "sys.modules['torch'] = torch\n"
        )
    check = stand_in + dataset + (
        "items = Features('features')\n"
        "f0, sp, ap = items[1]\n"
        "print(len(items), f0.shape[0] == sp.shape[0] == ap.shape[0], sp.shape[1], ap.shape[1])\n"
    )
    result = subprocess.run([sys.executable, "-c", check], cwd=tmp_path, capture_output=True, text=True,
                            timeout=60, env=env)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["2", "True", "513", "513"]


# dtype, kalvo batch's options, the same for kalvo.corpus
ARCHIVES = [
    pytest.param("float32", [], {}, id="float32"),
    pytest.param("float64", ["--coded-envelope", "40", "--coded-aperiodicity"],
                 {"coded_envelope": 40, "coded_aperiodicity": True}, id="float64-coded"),
    pytest.param("float32", ["--f0", "dio", "--frame-period", "2.5", "--f0-floor", "60.5", "--f0-ceil", "650.25"],
                 {"f0": "dio", "frame_period": 2.5, "f0_floor": 60.5, "f0_ceil": 650.25}, id="dio-options"),
    pytest.param("float64", ["--voicing", "on", "--voicing-bias", "-0.75"], {"voicing": True, "voicing_bias": -0.75},
                 id="voicing"),
]


@pytest.mark.parametrize("dtype, batch_options, corpus_options", ARCHIVES)
def test_batch_archives_equal_corpus_archives(client, tree, tmp_path, dtype, batch_options, corpus_options):
    run_batch(tree, tmp_path / "batch", "--format", "npz", "--dtype", dtype, *batch_options)
    corpus.extract(tree, tmp_path / "corpus", client=client, dtype=dtype, progress=False, **corpus_options)
    archives = sorted(p.relative_to(tmp_path / "batch") for p in (tmp_path / "batch").rglob("*.npz"))
    assert len(archives) == len(speech_files())
    for name in archives:
        with np.load(tmp_path / "batch" / name) as a, np.load(tmp_path / "corpus" / name) as b:
            assert a.files == b.files, name
            for key in a.files:
                assert a[key].dtype == b[key].dtype and np.array_equal(a[key], b[key]), (name, key)
            # the same options text, to the digit
            assert str(a["options"]) == str(b["options"]), name


def test_formats_the_library_reader_refuses_read_as_batch_reads_them(client, tmp_path):
    """FLAC, stereo and float WAV through libsndfile (the soundfile package),
    mixed down as kalvo batch mixes them: the same parameter files."""
    soundfile = pytest.importorskip("soundfile")
    x, fs, _ = kalvo.wavread(EXAMPLES / "vctk_p225_001_16k.wav")
    x = x[: fs]
    (tmp_path / "in").mkdir()
    soundfile.write(tmp_path / "in" / "mono.flac", x, fs, subtype="PCM_16")
    soundfile.write(tmp_path / "in" / "stereo.wav", np.stack([x, 0.5 * x[::-1]], axis=1), fs, subtype="PCM_16")
    soundfile.write(tmp_path / "in" / "float.wav", 0.8 * x, fs, subtype="FLOAT")
    run_batch(tmp_path / "in", tmp_path / "batch")
    summary = corpus.extract(tmp_path / "in", tmp_path / "corpus", client=client, format="kalvo", progress=False)
    assert summary.done == ["float.wav", "mono.flac", "stereo.wav"], summary
    for name in ("float", "mono", "stereo"):
        for suffix in (".f0", ".sp", ".ap"):
            assert (tmp_path / "corpus" / (name + suffix)).read_bytes() == \
                (tmp_path / "batch" / (name + suffix)).read_bytes(), name + suffix
