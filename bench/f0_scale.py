#!/usr/bin/python3
"""Dio, Dio + StoneMask and Harvest on long recordings, against SPTK's RAPT
and SWIPE' in the same minute: CPU time per second of audio on one core at
60 s, 10 min and 60 min, the estimators' own working memory, wall time on
1, 2, 4, 8 and all cores, and (with --agree) the agreement with the
straightforward whole-signal computation on the 10-minute file.

The long inputs are the 16 kHz ARCTIC recordings of the shared speech data
(../shared/data/f0truth/arctic) concatenated and repeated to length, as
16-bit WAV files and, for SPTK, as float32 samples scaled by 1/32768 (the
same values). The estimators run in build/release/bench/f0_scale_bench
(default options, 5 ms frames); RAPT and SWIPE' as `pitch -a 0` and
`pitch -a 1` with 5 ms frames and the same 71 .. 800 Hz range. Ours and the
peer alternate on the same core (taskset), repeated; minima are reported,
since other work on the machine only ever adds time.

usage: bench/f0_scale.py BUILD_DIR [--cpu N] [--repeats R] [--long]
                                   [--agree] [--pitch PATH]
  --long   also time the 60-minute file (about two minutes per repeat)
"""
import argparse
import array
import glob
import os
import re
import subprocess
import sys
import tempfile
import wave

HERE = os.path.dirname(os.path.abspath(__file__))
ARCTIC = os.path.join(HERE, "..", "..", "shared", "data", "f0truth", "arctic")


def concatenated_speech(seconds, directory):
    """A 16 kHz WAV file of `seconds` of concatenated ARCTIC speech and its
    float32 copy; returns (wav path, raw path)."""
    files = sorted(glob.glob(os.path.join(ARCTIC, "*_arctic_a00??.wav")))
    if not files:
        sys.exit("no ARCTIC recordings under " + ARCTIC)
    samples = array.array("h")
    for path in files:
        with wave.open(path) as w:
            if w.getframerate() != 16000 or w.getnchannels() != 1 or w.getsampwidth() != 2:
                continue
            samples.frombytes(w.readframes(w.getnframes()))
    wanted = int(seconds * 16000)
    out = array.array("h")
    while len(out) < wanted:
        out.extend(samples[: wanted - len(out)])
    wav = os.path.join(directory, "speech_%ds.wav" % seconds)
    with wave.open(wav, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(16000)
        w.writeframes(out.tobytes())
    raw = wav[:-4] + ".f32"
    array.array("f", (v / 32768.0 for v in out)).tofile(open(raw, "wb"))
    return wav, raw


def ours(build, estimator, wav, threads, cpu):
    """(cpu seconds, wall seconds, working MiB) of one call."""
    command = [os.path.join(build, "bench", "f0_scale_bench"), estimator, wav, str(threads)]
    if cpu is not None:
        command = ["taskset", "-c", cpu] + command
    text = subprocess.run(command, check=True, capture_output=True, text=True).stdout
    m = re.search(r"cpu ([\d.]+) s, wall ([\d.]+) s.*working memory ([\d.]+) MiB", text)
    return float(m.group(1)), float(m.group(2)), float(m.group(3))


def peer(pitch, algorithm, raw, cpu):
    """(cpu seconds, wall seconds) of SPTK's pitch on the raw file."""
    command = [pitch, "-a", str(algorithm), "-s", "16", "-p", "80", "-L", "71", "-H", "800",
               "-o", "1", raw]
    command = ["taskset", "-c", cpu] + command
    with open(os.devnull, "wb") as null:
        start = os.times()
        process = subprocess.Popen(command, stdout=null)
        _, _, usage = os.wait4(process.pid, 0)
        wall = os.times().elapsed - start.elapsed
    return usage.ru_utime + usage.ru_stime, wall


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--cpu", default="3")
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--long", action="store_true")
    parser.add_argument("--agree", action="store_true")
    parser.add_argument("--pitch", default="/usr/libexec/sptk/bin/pitch")
    args = parser.parse_args()
    durations = [60, 600] + ([3600] if args.long else [])
    pairs = [("dio", 0), ("dio+stonemask", 0), ("harvest", 1)]
    peers = {0: "RAPT", 1: "SWIPE'"}
    with tempfile.TemporaryDirectory() as directory:
        files = {d: concatenated_speech(d, directory) for d in durations}
        print("One core (taskset -c %s), CPU s per s of audio, minima of %d; memory: the "
              "estimator's own working memory" % (args.cpu, args.repeats))
        print("%-14s %8s %10s %10s %8s %10s" % ("estimator", "audio", "ours", "peer", "ratio",
                                                 "MiB"))
        factor = {}
        for estimator, algorithm in pairs:
            for d in durations:
                wav, raw = files[d]
                mine, theirs, memory = [], [], []
                for _ in range(args.repeats):
                    c, _, m = ours(args.build, estimator, wav, 1, args.cpu)
                    mine.append(c)
                    memory.append(m)
                    theirs.append(peer(args.pitch, algorithm, raw, args.cpu)[0])
                factor[(estimator, d)] = min(mine) / d
                print("%-14s %7ds %10.4f %10.4f %8.2f %10.1f   (%s)" %
                      (estimator, d, min(mine) / d, min(theirs) / d, min(mine) / min(theirs),
                       min(memory), peers[algorithm]))
            print("%-14s real-time factor at 10 min / at 60 s: %.3f" %
                  (estimator, factor[(estimator, 600)] / factor[(estimator, 60)]))

        cores = len(os.sched_getaffinity(0))
        counts = sorted({1, 2, 4, 8, cores})
        wav, raw = files[60]
        swipe_wall = min(peer(args.pitch, 1, raw, args.cpu)[1] for _ in range(args.repeats))
        print("\nWall time on 60 s, minima of %d (SWIPE' one core: %.3f s)" %
              (args.repeats, swipe_wall))
        print("%-14s " % "threads" + " ".join("%9d" % n for n in counts) + "   MiB per min")
        for estimator, _ in pairs:
            walls, memory = [], 0.0
            for n in counts:
                runs = [ours(args.build, estimator, wav, n, None) for _ in range(args.repeats)]
                walls.append(min(r[1] for r in runs))
                memory = max(memory, max(r[2] for r in runs))
            print("%-14s " % estimator + " ".join("%8.3fs" % w for w in walls) +
                  "   %.1f" % memory)
            print("%-14s " % "  speed-up" + " ".join("%9.2f" % (walls[0] / w) for w in walls))
            if estimator == "harvest":
                eight = walls[counts.index(8)] if 8 in counts else walls[-1]
                print("harvest wall at 8 threads / SWIPE' wall: %.3f" % (eight / swipe_wall))

        if args.agree:
            wav, _ = files[600]
            for estimator in ("dio", "harvest"):
                subprocess.run([os.path.join(args.build, "bench", "f0_scale_bench"), "agree",
                                estimator, wav])


if __name__ == "__main__":
    main()
