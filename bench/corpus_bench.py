#!/usr/bin/env python3
"""Throughput of kalvo.corpus.extract on a local Dask cluster against
`kalvo batch -j N`, and the size of the feature files each format writes.

The corpus is every WAV file under --data (by default the shared f0truth
recordings next to the project), linked --copies times under distinct names
into a scratch folder, so that nothing is copied. Both paths analyse the same
files on the same N cores with one library thread per worker process
(KALVO_THREADS=1 for batch, threads_per_task=1 for the corpus) and write the
same parameter files. The runs alternate (batch, corpus on a running cluster,
corpus starting its own cluster; the other way round in every second round),
--repeats times, into fresh output folders;
the table gives files per second, median and best, and the ratio of the
corpus's rate to batch's in the same round.

Then the sizes: the parameter files (full float64 rows) beside npz archives
in float32 with a 40-coefficient envelope, with full and with coded
aperiodicity, stored and deflated.

usage: bench/corpus_bench.py BUILD_DIR [--data DIR] [--copies K] [--workers N]
                             [--repeats R]
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_DATA = os.path.join(HERE, "..", "..", "shared", "data", "f0truth")


def link_corpus(data, copies, folder):
    sources = sorted(os.path.join(d, f) for d, _, files in os.walk(data) for f in files
                     if f.endswith(".wav") and not f.endswith(".egg.wav"))
    if not sources:
        sys.exit(f"no WAV files under {data}")
    for k in range(copies):
        target = os.path.join(folder, f"copy{k}")
        os.makedirs(target)
        for s in sources:
            os.symlink(os.path.abspath(s), os.path.join(target, os.path.basename(s)))
    return len(sources) * copies


def tree_bytes(folder, suffixes):
    return sum(os.path.getsize(os.path.join(d, f)) for d, _, files in os.walk(folder) for f in files
               if f.endswith(suffixes))


def run_batch(kalvo, corpus_dir, out, workers):
    env = dict(os.environ, KALVO_THREADS="1")
    started = time.monotonic()
    result = subprocess.run([kalvo, "batch", corpus_dir, out, "-q", "-j", str(workers)], env=env,
                            capture_output=True, text=True)
    seconds = time.monotonic() - started
    if result.returncode != 0:
        sys.exit("kalvo batch failed:\n" + result.stderr)
    return seconds


def run_corpus(corpus, corpus_dir, out, workers, client):
    started = time.monotonic()
    summary = corpus.extract(corpus_dir, out, client=client, workers=workers, format="kalvo", progress=False)
    seconds = time.monotonic() - started
    if summary.failed:
        sys.exit(f"kalvo.corpus failed:\n{summary}")
    return seconds


def throughput(args, corpus, distributed, corpus_dir, files, scratch):
    kalvo = os.path.join(args.build, "apps", "kalvo")
    import dask

    with dask.config.set({"distributed.worker.profile.enabled": False,
                          "distributed.worker.multiprocessing-method": "forkserver"}):
        cluster = distributed.LocalCluster(n_workers=args.workers, threads_per_worker=1, processes=True,
                                           memory_limit=0, dashboard_address=":0", silence_logs=50)
    client = distributed.Client(cluster)
    client.wait_for_workers(args.workers)
    rates = {"kalvo batch": [], "corpus, cluster running": [], "corpus, own cluster": []}
    ratios = {"corpus, cluster running": [], "corpus, own cluster": []}
    try:
        for r in range(args.repeats):
            out = lambda name: os.path.join(scratch, f"{name}{r}")  # noqa: E731
            # The order alternates, so that a change of load hits both sides.
            runs = {
                "batch": lambda: run_batch(kalvo, corpus_dir, out("batch"), args.workers),
                "warm": lambda: run_corpus(corpus, corpus_dir, out("warm"), args.workers, client),
                "cold": lambda: run_corpus(corpus, corpus_dir, out("cold"), args.workers, None),
            }
            order = list(runs) if r % 2 == 0 else list(reversed(runs))
            seconds = {name: runs[name]() for name in order}
            batch, warm, cold = (files / seconds[name] for name in ("batch", "warm", "cold"))
            for name, rate in (("kalvo batch", batch), ("corpus, cluster running", warm),
                               ("corpus, own cluster", cold)):
                rates[name].append(rate)
            ratios["corpus, cluster running"].append(warm / batch)
            ratios["corpus, own cluster"].append(cold / batch)
            for name in ("batch", "warm", "cold"):
                if r > 0 or name != "batch":
                    shutil.rmtree(out(name))
    finally:
        client.close()
        cluster.close()
    print(f"{files} files, {args.workers} workers, {args.repeats} rounds")
    print("| run | files/s median | best | ratio to batch (median, per round) |")
    print("|---|---|---|---|")
    for name, values in rates.items():
        ratio = ratios.get(name)
        ratio_text = f"{statistics.median(ratio):.2f} ({', '.join(f'{v:.2f}' for v in ratio)})" if ratio else "1"
        print(f"| {name} | {statistics.median(values):.1f} | {max(values):.1f} | {ratio_text} |")
    return os.path.join(scratch, "batch0")


def sizes(corpus, corpus_dir, client, batch_out, scratch):
    full = tree_bytes(batch_out, (".f0", ".sp", ".ap"))
    audio = sum(os.path.getsize(os.path.realpath(os.path.join(d, f)))
                for d, _, names in os.walk(corpus_dir) for f in names)
    print()
    print(f"audio {audio / 1e6:.1f} MB; parameter files (float64, full rows) {full / 1e6:.1f} MB")
    print("| npz, float32, 40 envelope coefficients | MB | of the parameter files |")
    print("|---|---|---|")
    for coded_ap in (False, True):
        for compress in (False, True):
            out = os.path.join(scratch, f"npz{int(coded_ap)}{int(compress)}")
            summary = corpus.extract(corpus_dir, out, client=client, format="npz", dtype="float32",
                                     coded_envelope=40, coded_aperiodicity=coded_ap, compress=compress,
                                     progress=False)
            if summary.failed:
                sys.exit(f"kalvo.corpus failed:\n{summary}")
            size = tree_bytes(out, (".npz",))
            label = f"{'coded' if coded_ap else 'full'} aperiodicity, {'deflated' if compress else 'stored'}"
            print(f"| {label} | {size / 1e6:.1f} | 1/{full / size:.1f} |")
            shutil.rmtree(out)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("build", help="build tree (for apps/kalvo and python/package)")
    parser.add_argument("--data", default=DEFAULT_DATA, help="folder of WAV files")
    parser.add_argument("--copies", type=int, default=3, help="times each file is linked in")
    parser.add_argument("--workers", type=int, default=len(os.sched_getaffinity(0)))
    parser.add_argument("--repeats", type=int, default=3)
    args = parser.parse_args()
    sys.path.insert(0, os.path.join(os.path.abspath(args.build), "python", "package"))
    os.environ["PYTHONPATH"] = os.pathsep.join(sys.path)  # for the worker processes
    import distributed

    from kalvo import corpus

    with tempfile.TemporaryDirectory(prefix="corpus_bench") as scratch:
        corpus_dir = os.path.join(scratch, "corpus")
        files = link_corpus(args.data, args.copies, corpus_dir)
        batch_out = throughput(args, corpus, distributed, corpus_dir, files, scratch)
        copy0 = os.path.join(corpus_dir, "copy0")
        cluster = distributed.LocalCluster(n_workers=args.workers, threads_per_worker=1, memory_limit=0,
                                           dashboard_address=":0", silence_logs=50)
        try:
            with distributed.Client(cluster) as client:
                sizes(corpus, copy0, client, os.path.join(batch_out, "copy0"), scratch)
        finally:
            cluster.close()


if __name__ == "__main__":
    main()
