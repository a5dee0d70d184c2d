#!/usr/bin/env python3
"""Resident memory of a process that fills and trains an index, and of one
that loads and trains it again.

On a fresh RocksDB folder, one process upserts N random vectors (ids and a
float32 matrix, in calls of --batch rows) into an IVFFlat index, trains it,
and trains it a second time; a second process then loads the index, queries
it once (every cache filled) and trains it again. Each process is a fresh
interpreter, so its peak resident size (ru_maxrss) is its own. Figures are
in MB of 10^6 bytes: the resident size at that step, and (_peak) the peak
so far. Each is printed beside the reference measured in the same run, the
size of the raw vectors (N x dimension x 4 bytes), and their ratio.

Usage: index_memory.py [--items 50000] [--dim 384] [--batch 10000] [--runs 3]
Needs numpy and the module installed (pip install .); OMP_NUM_THREADS sets
the threads of training.
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile

KEY = bytes(range(1, 33))
NAME = "memory-bench"

CHILD = r"""
import json, os, resource, sys
import numpy as np
import nivoradb_core as nv

def resident():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 1e6

def peak():  # ru_maxrss is in KiB
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024 / 1e6

folder, mode, items, dim, batch = sys.argv[1], sys.argv[2], *map(int, sys.argv[3:6])
key = bytes(range(1, 33))
db = nv.DBConfig("rocksdb", connection_string=folder)
client = nv.Client("bench", db, db, db)
figures = {"start": resident()}
if mode == "fill":
    index = client.create_index("memory-bench", key, nv.IndexIVFFlat(dim))
    rng = np.random.default_rng(7)
    for start in range(0, items, batch):
        rows = min(batch, items - start)
        index.upsert([str(i) for i in range(start, start + rows)],
                     rng.standard_normal((rows, dim)).astype(np.float32))
    figures["upserted"], figures["upserted_peak"] = resident(), peak()
    index.train()
    assert index.is_trained()
    figures["trained"], figures["trained_peak"] = resident(), peak()
    index.train()
    figures["trained_again"], figures["trained_again_peak"] = resident(), peak()
else:
    index = client.load_index("memory-bench", key)
    index.query(np.zeros(dim, np.float32), top_k=1)
    figures["loaded"], figures["loaded_peak"] = resident(), peak()
    index.train()
    figures["trained_again"], figures["trained_again_peak"] = resident(), peak()
print(json.dumps(figures))
"""


def child(folder, mode, args):
    done = subprocess.run([sys.executable, "-c", CHILD, folder, mode, str(args.items),
                           str(args.dim), str(args.batch)],
                          capture_output=True, text=True, timeout=3600)
    if done.returncode != 0:
        sys.exit(done.stderr)
    return json.loads(done.stdout.splitlines()[-1])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--items", type=int, default=50_000)
    parser.add_argument("--dim", type=int, default=384)
    parser.add_argument("--batch", type=int, default=10_000)
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()
    raw = args.items * args.dim * 4 / 1e6
    print(f"{args.items} vectors of {args.dim} floats, upserted {args.batch} at a time; "
          f"OMP_NUM_THREADS={os.environ.get('OMP_NUM_THREADS', 'unset')}")
    print(f"{'run':>3} {'process':<8} {'figure':<20} {'MB':>8} {'raw MB':>8} {'ratio':>6}")
    for run in range(args.runs):
        with tempfile.TemporaryDirectory() as folder:
            for mode in ("fill", "load"):
                for figure, mb in child(folder, mode, args).items():
                    print(f"{run:>3} {mode:<8} {figure:<20} {mb:>8.0f} {raw:>8.0f} "
                          f"{mb / raw:>6.2f}", flush=True)


if __name__ == "__main__":
    main()
