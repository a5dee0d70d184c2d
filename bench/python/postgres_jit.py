#!/usr/bin/env python3
"""Writes to a PostgreSQL index at the server's own settings (JIT on, as
PostgreSQL ships it) beside the same with JIT off for the session
(options='-c jit=off' in the connection string), on a throwaway cluster
(tests/python/servers.py).

Steps, each timed once a run, each run in a fresh process on tables of its
own: upsert of --items new ids in one call, upsert of --rewrites of them
again, train(), delete of --deletes ids, delete_index(). The settings take
turns for --repeats runs. Printed per step: the median at the server's
settings, the median with JIT off (the reference), and their ratio.

With --against DIR the same runs are made, in turn with this build's and on
the same cluster, by the module that DIR holds (another build, such as an
earlier release installed with pip install --target DIR), and this build's
medians are printed beside that one's, with the ratio.

Usage: postgres_jit.py [--items N] [--dim D] [--rewrites N] [--deletes N]
                       [--repeats N] [--against DIR]
Needs numpy and the module: installed (pip install .), or on PYTHONPATH.
"""
import os

os.environ["OPENBLAS_CORETYPE"] = "Haswell"
os.environ["OMP_WAIT_POLICY"] = "passive"

import argparse  # noqa: E402
import json  # noqa: E402
import statistics  # noqa: E402
import subprocess  # noqa: E402
import sys  # noqa: E402
import time  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "python"))

KEY = bytes(range(1, 33))
STEPS = ("upsert new ids", "upsert rewrites", "train()", "delete", "delete_index()")
SETTINGS = {"server": "", "jit off": " options='-c jit=off'"}
RUN_TIMEOUT = 3600  # seconds one run may take (300,000 items take minutes)


def run_steps(connection, table, args):
    """The steps of one run in this process: their times in seconds."""
    import numpy as np
    import nivoradb_core as nv

    client = nv.Client("bench", *[
        nv.DBConfig("postgres", table_name=f"{table}_{kind}", connection_string=connection)
        for kind in ("index", "config", "items")])
    index = client.create_index("bench", KEY, nv.IndexIVFFlat(args.dim))
    vectors = np.random.default_rng(7).standard_normal((args.items, args.dim), dtype=np.float32)
    ids = [str(i) for i in range(args.items)]
    rewritten = min(args.rewrites, args.items)
    deleted = min(args.deletes, args.items)
    actions = {
        "upsert new ids": lambda: index.upsert(ids, vectors),
        "upsert rewrites": lambda: index.upsert(ids[:rewritten], vectors[:rewritten] + 1),
        "train()": index.train,
        "delete": lambda: index.delete(ids[args.items - deleted:]),
        "delete_index()": index.delete_index,
    }
    times = {}
    for step in STEPS:
        start = time.perf_counter()
        actions[step]()
        times[step] = time.perf_counter() - start
    return {"module": os.path.dirname(nv.__file__), "times": times}


def measure(module_dir, connection, table, args):
    """One run in a fresh process whose module comes from `module_dir`
    (None: this process's own search path)."""
    env = dict(os.environ)
    if module_dir is not None:
        env["PYTHONPATH"] = module_dir
    command = [sys.executable, os.path.abspath(__file__), "--items", str(args.items), "--dim",
               str(args.dim), "--rewrites", str(args.rewrites), "--deletes", str(args.deletes),
               "--run", connection, table]
    done = subprocess.run(command, env=env, capture_output=True, text=True,
                          timeout=RUN_TIMEOUT)
    if done.returncode != 0:
        raise RuntimeError(f"run failed ({done.returncode}): {done.stderr[-2000:]}")
    return json.loads(done.stdout.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--items", type=int, default=20_000, help="new ids of the first upsert")
    parser.add_argument("--dim", type=int, default=64)
    parser.add_argument("--rewrites", type=int, default=2_000, help="ids upserted again")
    parser.add_argument("--deletes", type=int, default=2_000, help="ids deleted")
    parser.add_argument("--repeats", type=int, default=1, help="runs of each setting")
    parser.add_argument("--against", metavar="DIR", help="the module of another build")
    parser.add_argument("--run", nargs=2, metavar=("CONNECTION", "TABLE"), help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.run:
        print(json.dumps(run_steps(*args.run, args)))
        return

    from servers import PostgresServer

    builds = {"this build": None}
    if args.against:
        builds["against"] = os.path.abspath(args.against)
    times = {(build, setting): {step: [] for step in STEPS}
             for build in builds for setting in SETTINGS}
    modules = {}
    server = PostgresServer()
    try:
        print(f"PostgreSQL: {server.sql('SHOW server_version').strip()}, jit "
              f"{server.sql('SHOW jit').strip()}, jit_above_cost "
              f"{server.sql('SHOW jit_above_cost').strip()}")
        run = 0
        for _ in range(args.repeats):
            for build, module_dir in builds.items():
                for setting, extra in SETTINGS.items():
                    run += 1
                    result = measure(module_dir, server.connection_string() + extra,
                                     f"jit{os.getpid()}_{run}", args)
                    modules[build] = result["module"]
                    for step in STEPS:
                        times[(build, setting)][step].append(result["times"][step])
    finally:
        server.stop()

    median = {run: {step: statistics.median(values) for step, values in steps.items()}
              for run, steps in times.items()}
    print(f"{args.items} items of dimension {args.dim}, {args.rewrites} rewritten, "
          f"{args.deletes} deleted; median of {args.repeats} run(s), seconds")
    for build in builds:
        print(f"{build}: {modules[build]}")
        print(f"  {'step':16s} {'server':>9s} {'jit off':>9s} {'ratio':>7s}")
        for step in STEPS:
            on, off = median[(build, "server")][step], median[(build, "jit off")][step]
            print(f"  {step:16s} {on:9.3f} {off:9.3f} {on / off:7.2f}")
    if "against" in builds:
        print("this build beside the other one")
        print(f"  {'step':16s} {'setting':8s} {'this':>9s} {'other':>9s} {'ratio':>7s}")
        for step in STEPS:
            for setting in SETTINGS:
                mine = median[("this build", setting)][step]
                other = median[("against", setting)][step]
                print(f"  {step:16s} {setting:8s} {mine:9.3f} {other:9.3f} {mine / other:7.2f}")


if __name__ == "__main__":
    main()
