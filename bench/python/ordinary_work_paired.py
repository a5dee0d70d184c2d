#!/usr/bin/env python3
"""Ordinary work of two builds of the module, paired: each build runs in a
child process of its own (its site folder first on sys.path), the children
take turns round by round on the same kind of index, and the median of each
build's rounds is printed beside the other's with their ratio (candidate /
reference). Measured on the in-process store, a RocksDB folder and a
throwaway redis-server and PostgreSQL (tests/python/servers.py) at their
default settings (PostgreSQL's JIT on), with no other client writing. A
round: 200 single queries, list_ids(), a get of 1 and of 100 ids, an upsert
of 2,000 new ids and their delete; train() once per index, before the
rounds.

Usage: ordinary_work_paired.py REFERENCE_SITE CANDIDATE_SITE [--rows N] [--rounds R]
  (a site is a folder holding nivoradb_core, e.g. from
   `pip install --no-deps --target SITE .`; "installed" uses the one installed)
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.join(HERE, "..", "..", "tests", "python")

# One build's side: opens an index on the store, then for each round read
# from stdin times the operations and answers one JSON line.
CHILD = r"""
import json, os, sys, time
site = sys.argv[1]
if site != "installed":
    sys.path.insert(0, site)
import numpy as np
import nivoradb_core as nv
args = json.loads(sys.argv[2])
DIM = 16
rng = np.random.default_rng(0)
vectors = rng.standard_normal((args["rows"], DIM)).astype(np.float32)
if args["kind"] == "threadsafememory":
    dbs = [nv.DBConfig("threadsafememory")] * 3
elif args["kind"] == "rocksdb":
    dbs = [nv.DBConfig("rocksdb", connection_string=args["folder"])] * 3
else:
    dbs = [nv.DBConfig(args["kind"], table_name=f"{args['table']}_{k}",
                       connection_string=args["connection"]) for k in ("index", "config", "items")]
index = nv.Client("bench", *dbs).create_index(args["name"], bytes(range(1, 33)), nv.IndexIVFFlat(DIM))
for start in range(0, args["rows"], 10_000):
    index.upsert([str(i) for i in range(start, min(args["rows"], start + 10_000))],
                 vectors[start:start + 10_000])
t0 = time.perf_counter()
index.train(n_lists=32, max_iters=5)
train_ms = (time.perf_counter() - t0) * 1e3
queries = vectors[:200]
fresh = rng.standard_normal((2000, DIM)).astype(np.float32)
print(json.dumps({"train_ms": train_ms}), flush=True)
for round_number, line in enumerate(sys.stdin):
    times = {}
    t0 = time.perf_counter()
    for q in queries:
        index.query(q, top_k=10)
    times["query_ms"] = (time.perf_counter() - t0) * 1e3 / len(queries)
    t0 = time.perf_counter()
    index.list_ids()
    times["list_ms"] = (time.perf_counter() - t0) * 1e3
    t0 = time.perf_counter()
    for i in range(50):
        index.get([str(i)])
    times["get1_ms"] = (time.perf_counter() - t0) * 1e3 / 50
    t0 = time.perf_counter()
    index.get([str(i) for i in range(100, 200)])
    times["get100_ms"] = (time.perf_counter() - t0) * 1e3
    ids = [f"n{round_number}-{j}" for j in range(len(fresh))]
    t0 = time.perf_counter()
    index.upsert(ids, fresh)
    times["upsert_ms"] = (time.perf_counter() - t0) * 1e3
    t0 = time.perf_counter()
    index.delete(ids)
    times["delete_ms"] = (time.perf_counter() - t0) * 1e3
    print(json.dumps(times), flush=True)
index.delete_index()
"""


def start(site, kind, server, rows, tag, folder):
    table = f"bench_work_{tag}_{os.getpid()}"
    args = {"kind": kind, "rows": rows, "table": table, "name": f"work-{tag}-{os.getpid()}",
            "connection": server.connection_string() if server else None,
            "folder": os.path.join(folder, tag)}
    env = dict(os.environ, OMP_WAIT_POLICY=os.environ.get("OMP_WAIT_POLICY", "passive"))
    proc = subprocess.Popen([sys.executable, "-c", CHILD, site, json.dumps(args)],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=env)
    proc.setup = json.loads(proc.stdout.readline())
    return proc


def round_of(proc):
    proc.stdin.write("go\n")
    proc.stdin.flush()
    return json.loads(proc.stdout.readline())


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("reference")
    parser.add_argument("candidate")
    parser.add_argument("--rows", type=int, default=20_000)
    parser.add_argument("--rounds", type=int, default=15)
    args = parser.parse_args()
    sys.path.insert(0, TESTS)
    from servers import PostgresServer, RedisServer

    servers = {"threadsafememory": None, "rocksdb": None, "redis": RedisServer(),
               "postgres": PostgresServer()}
    ops = (("train_ms", "train()"), ("upsert_ms", "upsert 2000"), ("delete_ms", "delete 2000"),
           ("query_ms", "query"), ("list_ms", "list_ids"), ("get1_ms", "get 1"),
           ("get100_ms", "get 100"))
    try:
        with tempfile.TemporaryDirectory() as folder:
            print(f"{'store':<17}{'operation':<13}{'reference':>11}{'candidate':>11}{'ratio':>8}")
            for kind, server in servers.items():
                procs = [start(site, kind, server, args.rows, tag, folder)
                         for tag, site in (("ref", args.reference), ("cand", args.candidate))]
                rounds = [[proc.setup] for proc in procs]
                for _ in range(args.rounds):
                    for side, proc in enumerate(procs):
                        rounds[side].append(round_of(proc))
                for proc in procs:
                    proc.stdin.close()
                    proc.wait(timeout=120)
                for op, label in ops:
                    ref = statistics.median(r[op] for r in rounds[0] if op in r)
                    cand = statistics.median(r[op] for r in rounds[1] if op in r)
                    print(f"{kind:<17}{label:<13}{ref:>9.3f}ms{cand:>9.3f}ms{cand / ref:>8.3f}",
                          flush=True)
    finally:
        for server in servers.values():
            if server:
                server.stop()


if __name__ == "__main__":
    main()
