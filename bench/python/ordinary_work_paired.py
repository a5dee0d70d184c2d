#!/usr/bin/env python3
"""Queries and list_ids() of two builds of the module, paired: each build
runs in a child process of its own (its site folder first on sys.path), the
children take turns round by round on the same kind of index, and the
median of each build's rounds is printed beside the other's with their ratio
(candidate / reference). Measured on the in-process store and on a throwaway
redis-server and PostgreSQL (tests/python/servers.py), with no other client
writing: what a reader pays for checking that its answer was read from one
set of lists.

Usage: read_paths_paired.py REFERENCE_SITE CANDIDATE_SITE [--rows N] [--rounds R]
  (a site is a folder holding nivoradb_core, e.g. from
   `pip install --no-deps --target SITE .`; "installed" uses the one installed)
"""
import argparse
import json
import os
import statistics
import subprocess
import sys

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
else:
    dbs = [nv.DBConfig(args["kind"], table_name=f"{args['table']}_{k}",
                       connection_string=args["connection"]) for k in ("index", "config", "items")]
index = nv.Client("bench", *dbs).create_index(args["name"], bytes(range(1, 33)), nv.IndexIVFFlat(DIM))
for start in range(0, args["rows"], 10_000):
    index.upsert([str(i) for i in range(start, min(args["rows"], start + 10_000))],
                 vectors[start:start + 10_000])
index.train(n_lists=32, max_iters=5)
queries = vectors[:200]
print("ready", flush=True)
for line in sys.stdin:
    t0 = time.perf_counter()
    for q in queries:
        index.query(q, top_k=10)
    t1 = time.perf_counter()
    index.list_ids()
    t2 = time.perf_counter()
    print(json.dumps({"query_ms": (t1 - t0) * 1e3 / len(queries), "list_ms": (t2 - t1) * 1e3}),
          flush=True)
index.delete_index()
"""


def start(site, kind, server, rows, tag):
    table = f"bench_reads_{tag}_{os.getpid()}"
    args = {"kind": kind, "rows": rows, "table": table, "name": f"reads-{tag}-{os.getpid()}",
            "connection": server.connection_string() if server else None}
    env = dict(os.environ, OMP_WAIT_POLICY=os.environ.get("OMP_WAIT_POLICY", "passive"))
    proc = subprocess.Popen([sys.executable, "-c", CHILD, site, json.dumps(args)],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=env)
    assert proc.stdout.readline().strip() == "ready"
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

    servers = {"threadsafememory": None, "redis": RedisServer(), "postgres": PostgresServer()}
    try:
        print(f"{'store':<17}{'operation':<12}{'reference':>11}{'candidate':>11}{'ratio':>8}")
        for kind, server in servers.items():
            procs = [start(site, kind, server, args.rows, tag)
                     for tag, site in (("ref", args.reference), ("cand", args.candidate))]
            rounds = [[], []]
            for _ in range(args.rounds):
                for side, proc in enumerate(procs):
                    rounds[side].append(round_of(proc))
            for proc in procs:
                proc.stdin.close()
                proc.wait(timeout=120)
            for op, label in (("query_ms", "query"), ("list_ms", "list_ids")):
                ref = statistics.median(r[op] for r in rounds[0])
                cand = statistics.median(r[op] for r in rounds[1])
                print(f"{kind:<17}{label:<12}{ref:>9.3f}ms{cand:>9.3f}ms{cand / ref:>8.3f}")
    finally:
        for server in servers.values():
            if server:
                server.stop()


if __name__ == "__main__":
    main()
