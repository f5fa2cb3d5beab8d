#!/usr/bin/python3
"""CPU time of Harvest (default options) against SPTK's SWIPE' on one core.

Both estimators get the same samples: a 16-bit mono WAV file, scaled by
1/32768 (exact in float32 and in double).

SWIPE' runs as SPTK's `pitch -a 1` (5 ms frames, 71 .. 800 Hz, the Harvest
defaults) on raw float32 files. To remove its start-up and file reading, it
runs on the input once and on ten concatenated copies; its time for one copy
is (time of ten - time of one) / 9. Times are the user + system CPU time of
the child process.

Harvest runs in process, inside the benchmark program f0_harvest_bench
(BM_HarvestRecordedSpeech, which reads the file named by KALVO_BENCH_WAV);
its time is Google Benchmark's CPU time per call.

Both are pinned to the same core with taskset and repeated; the medians and
minima are printed. The machine may be shared: repeat the run, compare
minima, and judge small changes by instruction counts (valgrind
--tool=callgrind) rather than by time.

usage: bench/f0_harvest_vs_swipe.py BUILD_DIR [--wav FILE] [--cpu N]
                                    [--repeats R] [--pitch PATH]
"""
import argparse
import array
import json
import os
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_WAV = os.path.join(HERE, "..", "examples", "arctic_jmk_a0001_16k.wav")
DEFAULT_PITCH = "/usr/libexec/sptk/bin/pitch"


def read_wav(build, path):
    """The samples of a 16-bit mono WAV file as the library reads them: its
    header parser and decoder, through the kalvo package of the build (run
    with the interpreter the build found, /usr/bin/python3 by default)."""
    sys.path.insert(0, os.path.join(os.path.abspath(build), "python", "package"))
    try:
        import kalvo
    except ImportError as error:
        sys.exit("needs the kalvo Python package of the build in %s: %s" % (build, error))
    try:
        x, fs, bits = kalvo.wavread(path)
    except (OSError, ValueError) as error:
        sys.exit("cannot read %s: %s" % (path, error))
    if bits != 16:
        sys.exit("need a 16-bit mono WAV file: " + path)
    return fs, array.array("f", x)


def child_cpu_seconds(command):
    """User + system CPU time of one run of command (stdout discarded)."""
    with open(os.devnull, "wb") as null:
        process = subprocess.Popen(command, stdout=null)
        _, status, usage = os.wait4(process.pid, 0)
    if status != 0:
        sys.exit("failed: " + " ".join(command))
    return usage.ru_utime + usage.ru_stime


def swipe_seconds(pitch, cpu, fs, samples, repeats, directory):
    once = os.path.join(directory, "once.f32")
    ten = os.path.join(directory, "ten.f32")
    with open(once, "wb") as f:
        samples.tofile(f)
    with open(ten, "wb") as f:
        for _ in range(10):
            samples.tofile(f)
    base = ["taskset", "-c", str(cpu), pitch, "-a", "1", "-s", str(fs / 1000.0), "-p",
            str(round(fs * 0.005)), "-L", "71", "-H", "800", "-o", "1"]
    t1, t10 = [], []
    for _ in range(repeats):  # interleaved, so that load changes hit both
        t1.append(child_cpu_seconds(base + [once]))
        t10.append(child_cpu_seconds(base + [ten]))
    return t1, t10


def harvest_seconds(build, cpu, wav, repeats):
    program = os.path.join(build, "bench", "f0_harvest_bench")
    env = dict(os.environ, KALVO_BENCH_WAV=os.path.abspath(wav))
    out = subprocess.run(
        ["taskset", "-c", str(cpu), program, "--benchmark_filter=BM_HarvestRecordedSpeech$",
         "--benchmark_repetitions=" + str(repeats), "--benchmark_min_time=0.5",
         "--benchmark_format=json"],
        env=env, check=True, capture_output=True, text=True).stdout
    runs = [b for b in json.loads(out)["benchmarks"] if b.get("run_type") == "iteration"]
    scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}
    return [b["cpu_time"] * scale[b["time_unit"]] for b in runs]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("build", help="build directory holding bench/f0_harvest_bench")
    parser.add_argument("--wav", default=DEFAULT_WAV)
    parser.add_argument("--cpu", type=int, default=1)
    parser.add_argument("--repeats", type=int, default=7)
    parser.add_argument("--pitch", default=DEFAULT_PITCH)
    args = parser.parse_args()

    fs, samples = read_wav(args.build, args.wav)
    seconds = len(samples) / fs
    with tempfile.TemporaryDirectory() as directory:
        t1, t10 = swipe_seconds(args.pitch, args.cpu, fs, samples, args.repeats, directory)
    harvest = harvest_seconds(args.build, args.cpu, args.wav, args.repeats)

    swipe_median = (statistics.median(t10) - statistics.median(t1)) / 9.0
    swipe_min = (min(t10) - min(t1)) / 9.0
    harvest_median = statistics.median(harvest)
    harvest_min = min(harvest)
    print("input: %s, %.2f s at %d Hz, core %d, %d repetitions"
          % (os.path.basename(args.wav), seconds, fs, args.cpu, args.repeats))
    print("SWIPE' one copy (ten - one) / 9: median %.4f s, min %.4f s" % (swipe_median, swipe_min))
    print("  (one copy alone: median %.4f s; ten copies: median %.4f s)"
          % (statistics.median(t1), statistics.median(t10)))
    print("Harvest in process:              median %.4f s, min %.4f s"
          % (harvest_median, harvest_min))
    print("Harvest / SWIPE': median %.2f, min %.2f"
          % (harvest_median / swipe_median, harvest_min / swipe_min))


if __name__ == "__main__":
    main()
