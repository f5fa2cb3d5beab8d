#!/usr/bin/python3
"""Peak resident memory and time of the kalvo tool on long 16 kHz speech.

Builds a recording of the requested length from the CMU ARCTIC files under
../shared/data/f0truth/arctic (one after another, repeated as often as
needed), then runs, each in a child process whose peak resident set size
(ru_maxrss) is read when it ends:

  kalvo f0        IN --voicing off    (the F0 estimation alone, for scale)
  kalvo f0        IN                  (with the voicing decision, its default)
  kalvo analyze   IN -o PREFIX        (--f0 as given, default harvest)
  kalvo analyze   IN -o PREFIX --voicing on
  kalvo synth     PREFIX -o OUT.wav
  kalvo resynth   IN OUT.wav

and prints one line per command with its peak RSS, wall time and, for
analyze and resynth, the target. The commands run with standard error on a
pseudo-terminal, so that they show their stages, and their resident size
is sampled every 20 ms: "after F0" is the largest sample once the stage
after the F0 estimation has begun, the part of the run that streams the
envelope, aperiodicity and samples. Uses only the standard library.

usage: bench/cli_memory.py [BUILD_DIR] [--minutes M] [--f0 harvest|dio]
                           [--threads N] [--keep DIR] [--only NAME ...]
"""

import argparse
import array
import glob
import os
import pty
import subprocess
import sys
import tempfile
import time
import wave

TARGETS_MB = {"analyze": 700, "analyze+voicing": 700, "resynth": 1200}


def arctic_speech(data_dir):
    files = sorted(glob.glob(os.path.join(data_dir, "f0truth", "arctic", "*_arctic_a*.wav")))
    files = [f for f in files if not f.endswith(".egg.wav") and "orig32k" not in f]
    samples = array.array("h")
    for path in files:
        with wave.open(path) as w:
            if w.getframerate() != 16000 or w.getnchannels() != 1 or w.getsampwidth() != 2:
                continue
            samples.frombytes(w.readframes(w.getnframes()))
    if sys.byteorder != "little":
        samples.byteswap()
    return samples


def write_long_wav(path, speech, seconds):
    wanted = int(seconds * 16000)
    with wave.open(path, "wb") as out:
        out.setnchannels(1)
        out.setsampwidth(2)
        out.setframerate(16000)
        written = 0
        piece = speech.tobytes()
        while written < wanted:
            count = min(len(speech), wanted - written)
            out.writeframes(piece[: 2 * count])
            written += count


def resident_mib(pid):
    try:
        with open(f"/proc/{pid}/status") as status:
            for line in status:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) / 1024.0
    except OSError:
        pass
    return None


def measure(command):
    """Runs the command; returns (exit status, wall seconds, peak RSS in MiB,
    largest RSS sampled after its stage 2 began, or None)."""
    master, slave = pty.openpty()
    os.set_blocking(master, False)
    start = time.monotonic()
    child = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=slave)
    os.close(slave)
    shown, after = b"", None
    while True:
        pid, status, usage = os.wait4(child.pid, os.WNOHANG)
        if pid != 0:
            break
        try:
            shown = (shown + os.read(master, 4096))[-256:]
        except OSError:
            pass
        if after is not None or b"[2/" in shown:
            rss = resident_mib(child.pid)
            if rss is not None:
                after = max(after or 0.0, rss)
        time.sleep(0.02)
    os.close(master)
    seconds = time.monotonic() - start
    return os.waitstatus_to_exitcode(status), seconds, usage.ru_maxrss / 1024.0, after


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("build", nargs="?", default=os.path.join(here, "..", "build", "release"))
    parser.add_argument("--minutes", type=float, default=60.0)
    parser.add_argument("--f0", default="harvest", choices=["harvest", "dio"])
    parser.add_argument("--threads", type=int, default=0, help="--threads for every command")
    parser.add_argument("--keep", help="folder for the input and outputs (kept)")
    parser.add_argument("--data", default=os.path.join(here, "..", "..", "shared", "data"))
    parser.add_argument("--only", nargs="+", metavar="NAME",
                        help="run only these commands (names as printed, e.g. f0+voicing)")
    args = parser.parse_args()

    kalvo = os.path.join(args.build, "apps", "kalvo")
    if not os.access(kalvo, os.X_OK):
        sys.exit(f"{kalvo}: not built (cmake --build --preset release)")
    speech = arctic_speech(args.data)
    if not speech:
        sys.exit(f"no 16 kHz ARCTIC speech under {args.data}/f0truth/arctic")

    work = args.keep or tempfile.mkdtemp(prefix="kalvo-memory-")
    os.makedirs(work, exist_ok=True)
    wav = os.path.join(work, "speech.wav")
    write_long_wav(wav, speech, args.minutes * 60.0)
    extra = ["--f0", args.f0]
    threads = ["--threads", str(args.threads)] if args.threads > 0 else []
    prefix = os.path.join(work, "params")
    runs = [
        ("f0", [kalvo, "f0", wav, "--f0", args.f0, "--voicing", "off"] + threads),
        ("f0+voicing", [kalvo, "f0", wav, "--f0", args.f0] + threads),
        ("analyze", [kalvo, "analyze", wav, "-o", prefix] + extra + threads),
        ("analyze+voicing", [kalvo, "analyze", wav, "-o", prefix + "_voiced", "--voicing", "on"]
         + extra + threads),
        ("synth", [kalvo, "synth", prefix, "-o", os.path.join(work, "synth.wav")] + threads),
        ("resynth", [kalvo, "resynth", wav, os.path.join(work, "resynth.wav")] + extra + threads),
    ]
    print(f"input: {args.minutes:g} min of 16 kHz speech ({os.path.getsize(wav) / 2**20:.0f} MiB "
          f"of 16-bit samples, {args.minutes * 60 * 16000 * 8 / 2**20:.0f} MiB as doubles); "
          f"--f0 {args.f0}; {os.cpu_count()} processors")
    print(f"{'command':16} {'peak RSS':>10} {'after F0':>10} {'time':>9}  target")
    if args.only:
        unknown = set(args.only) - {name for name, _ in runs}
        if unknown:
            sys.exit(f"--only: no command named {', '.join(sorted(unknown))}")
        runs = [(name, command) for name, command in runs if name in args.only]
    failed = False
    for name, command in runs:
        status, seconds, mib, after = measure(command)
        target = TARGETS_MB.get(name)
        verdict = ""
        if target is not None:
            verdict = f"<= {target} MB: {'met' if mib * 1.048576 <= target else 'NOT met'}"
        if status != 0:
            verdict = f"exit status {status}"
            failed = True
        later = f"{after:6.0f} MiB" if after is not None else "         -"
        print(f"{name:16} {mib:7.0f} MiB {later} {seconds:7.1f} s  {verdict}")
        sys.stdout.flush()
    if not args.keep:
        for name in os.listdir(work):
            os.remove(os.path.join(work, name))
        os.rmdir(work)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
