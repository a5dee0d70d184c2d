#!/usr/bin/env python3
"""Writers of one PostgreSQL index while it is retrained and another index
is deleted and made anew, each client in its own process, on a throwaway
PostgreSQL cluster (tests/python/servers.py) whose server log is read for
"deadlock detected".

Two runs of --seconds each on one cluster:

  alone  --writers processes upsert one new item (vector and metadata) per
         call into index "hot"; nothing else runs.
  churn  the same writers, plus one process retraining "hot" over and over,
         one deleting index "cold" and creating it again over and over, and
         --cold-writers processes upserting --cold-batch items a call into
         "cold" (reopening it whenever it is gone).

Printed: the deadlocks the server logged during each run (churn beside
alone), the writers' acknowledged upserts per second into "hot" (churn
beside alone, and the ratio), and what the churn processes got done and saw
refused, with the first message of each kind.

Usage: postgres_churn.py [--seconds S] [--writers N] [--items N] [--lists N]
                         [--cold-writers N] [--cold-batch N]
Needs numpy and the module: installed (pip install .), or on PYTHONPATH.
"""
import os

os.environ["OPENBLAS_CORETYPE"] = "Haswell"
os.environ["OMP_WAIT_POLICY"] = "passive"

import argparse  # noqa: E402
import collections  # noqa: E402
import multiprocessing  # noqa: E402
import queue  # noqa: E402
import re  # noqa: E402
import sys  # noqa: E402
import time  # noqa: E402

import numpy as np  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "python"))

import nivoradb_core as nv  # noqa: E402
from servers import PostgresServer  # noqa: E402

KEY = bytes(range(1, 33))
DIM = 32
HOT, COLD = "hot", "cold"
ID_BLOCK = 10_000_000  # each writer's ids start at its own multiple of this
READY_TIMEOUT = 120    # seconds a child may take to open its index
SPAWN = multiprocessing.get_context("spawn")


def client_of(connection, table):
    return nv.Client("bench", *[
        nv.DBConfig("postgres", table_name=f"{table}_{kind}", connection_string=connection)
        for kind in ("index", "config", "items")])


def items(first_id, count):
    """Items with a vector and filterable metadata, so that each upsert
    changes the index's filter summaries too."""
    rng = np.random.default_rng(first_id)
    rows = rng.standard_normal((count, DIM), dtype=np.float32)
    return [{"id": str(first_id + i), "vector": rows[i].tolist(),
             "metadata": {"colour": ["red", "green", "blue"][(first_id + i) % 3],
                          "size": int((first_id + i) % 50),
                          **({"even": True} if (first_id + i) % 2 == 0 else {"odd": 1})}}
            for i in range(count)]


# ---- child processes ------------------------------------------------------------
# Each opens what it needs, reports "ready", waits for `go`, works until the
# deadline, and reports ("done", figures) or ("error", message).

def gone(error):
    """A refusal for the reason that "cold" was deleted: expected there."""
    return "does not exist" in str(error) or "was deleted" in str(error)


def note_refusal(figures, error):
    figures["refused"] += 1
    figures.setdefault("first refusal", f"{type(error).__name__}: {error}")


def write_hot(job, deadline):
    index = client_of(job["connection"], job["table"]).load_index(HOT, KEY)
    yield
    figures = {"ops": 0, "refused": 0}
    next_id = job["first_id"]
    while time.monotonic() < deadline():
        try:
            index.upsert(items(next_id, 1))
            figures["ops"] += 1
        except (RuntimeError, ValueError) as e:
            note_refusal(figures, e)
        next_id += 1
    yield figures


def write_cold(job, deadline):
    client = client_of(job["connection"], job["table"])
    yield
    figures = {"ops": 0, "refused": 0}
    index, next_id = None, job["first_id"]
    while time.monotonic() < deadline():
        try:
            index = index or client.load_index(COLD, KEY)
            index.upsert(items(next_id, job["batch"]))
            figures["ops"] += 1
        except (RuntimeError, ValueError) as e:
            # Absent between a deletion and its re-creation: expected. Any
            # other refusal is counted apart.
            if not gone(e):
                note_refusal(figures, e)
            index = None
        next_id += job["batch"]
    yield figures


def retrain_hot(job, deadline):
    index = client_of(job["connection"], job["table"]).load_index(HOT, KEY)
    yield
    figures = {"trainings": 0, "refused": 0}
    while time.monotonic() < deadline():
        try:
            index.train(n_lists=job["lists"])
            figures["trainings"] += 1
        except (RuntimeError, ValueError) as e:
            note_refusal(figures, e)
    yield figures


def recreate_cold(job, deadline):
    client = client_of(job["connection"], job["table"])
    yield
    figures = {"re-creations": 0, "refused": 0}
    while time.monotonic() < deadline():
        try:
            client.load_index(COLD, KEY).delete_index()
            client.create_index(COLD, KEY, nv.IndexIVFFlat(DIM)).upsert(items(0, 50))
            figures["re-creations"] += 1
        except (RuntimeError, ValueError) as e:
            if not gone(e):
                note_refusal(figures, e)
            try:
                client.create_index(COLD, KEY, nv.IndexIVFFlat(DIM))
            except (RuntimeError, ValueError):
                pass  # it exists after all
    yield figures


ROLES = {"hot writer": write_hot, "cold writer": write_cold, "retrainer": retrain_hot,
         "re-creator": recreate_cold}


def child(role, job, go, results):
    try:
        # Refusals are counted here; their lines on standard error would
        # only bury the table.
        os.dup2(os.open(os.devnull, os.O_WRONLY), 2)
        box = {}
        work = ROLES[role](job, lambda: box["deadline"])
        next(work)  # opened
        results.put((job["slot"], "ready", None))
        if not go.wait(READY_TIMEOUT):
            raise RuntimeError("no go signal")
        start = time.monotonic()
        box["deadline"] = start + job["seconds"]
        figures = next(work)
        figures["elapsed"] = time.monotonic() - start
        results.put((job["slot"], "done", figures))
    except Exception as e:  # reported in the table
        results.put((job["slot"], "error", f"{type(e).__name__}: {e}"))


def run(jobs, seconds):
    """Runs the jobs together for `seconds`; (role, figures) of each. Every
    wait is bounded; a child still alive at the end is killed."""
    results = SPAWN.Queue()
    procs = []
    for slot, (role, job) in enumerate(jobs):
        job.update(slot=slot, seconds=seconds)
        go = SPAWN.Event()
        proc = SPAWN.Process(target=child, args=(role, job, go, results), daemon=True)
        proc.start()
        procs.append((proc, go))
    got = {}
    try:
        def report(timeout):
            slot, state, payload = results.get(timeout=timeout)
            if state == "error":
                raise RuntimeError(f"{jobs[slot][0]}: {payload}")
            return slot, payload

        for _ in jobs:
            report(READY_TIMEOUT)
        for _, go in procs:
            go.set()
        # A training or a re-creation under way at the deadline still ends.
        deadline = time.monotonic() + seconds + 300
        while len(got) < len(jobs):
            slot, figures = report(max(1.0, deadline - time.monotonic()))
            got[slot] = figures
    except queue.Empty:
        raise RuntimeError("a child did not answer in time") from None
    finally:
        for proc, go in procs:
            go.set()
            proc.join(timeout=30 if len(got) == len(jobs) else 1)
            if proc.is_alive():
                proc.kill()
                proc.join(timeout=10)
        results.close()
    return [(jobs[slot][0], got[slot]) for slot in range(len(jobs))]


# ---- the parent -------------------------------------------------------------------

class ServerLog:
    """The deadlocks in the part of the server log written since the last
    call: their count, and how often each statement took part in one."""

    def __init__(self, server):
        self.path = os.path.join(server.folder, "server.log")
        self.offset = os.path.getsize(self.path)

    def deadlocks(self):
        with open(self.path, "rb") as f:
            f.seek(self.offset)
            raw = f.read()
        text = raw.decode(errors="replace")
        self.offset += len(raw)
        statements = collections.Counter(
            " ".join(q.split())[:48] for q in re.findall(r"Process \d+: (.*)", text))
        return text.count("deadlock detected"), statements


def hot_rate(figures):
    return sum(f["ops"] / f["elapsed"] for role, f in figures if role == "hot writer")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--seconds", type=float, default=20.0)
    parser.add_argument("--writers", type=int, default=4, help="processes writing into hot")
    parser.add_argument("--items", type=int, default=10_000,
                        help="items of hot before the runs (training needs 10,000)")
    parser.add_argument("--lists", type=int, default=16, help="lists of each training")
    parser.add_argument("--cold-writers", type=int, default=2, help="processes writing into cold")
    parser.add_argument("--cold-batch", type=int, default=10, help="items of each upsert into cold")
    args = parser.parse_args()
    server = PostgresServer()
    try:
        connection = server.connection_string()
        table = f"churn_{os.getpid()}"
        client = client_of(connection, table)
        hot = client.create_index(HOT, KEY, nv.IndexIVFFlat(DIM))
        for start in range(0, args.items, 500):
            hot.upsert(items(start, min(500, args.items - start)))
        hot.train(n_lists=args.lists)
        client.create_index(COLD, KEY, nv.IndexIVFFlat(DIM)).upsert(items(0, 50))

        def job(first_id=0):
            return dict(connection=connection, table=table, lists=args.lists, first_id=first_id,
                        batch=args.cold_batch)

        def writers(block):
            return [("hot writer", job((block + w) * ID_BLOCK)) for w in range(args.writers)]

        log = ServerLog(server)
        alone = run(writers(1), args.seconds)
        deadlocks_alone, _ = log.deadlocks()
        churn_jobs = writers(1 + args.writers) + [
            ("retrainer", job()), ("re-creator", job())] + [
            ("cold writer", job((90 + w) * ID_BLOCK)) for w in range(args.cold_writers)]
        churn = run(churn_jobs, args.seconds)
        deadlocks_churn, statements = log.deadlocks()
    finally:
        server.stop()

    rate_alone, rate_churn = hot_rate(alone), hot_rate(churn)
    print(f"{args.writers} writers into hot ({args.items} items before, {DIM}-d, metadata), "
          f"{args.seconds:g} s per run; churn: hot retrained ({args.lists} lists) over and "
          f"over, cold deleted and made anew over and over with {args.cold_writers} writers of "
          f"{args.cold_batch} items a call")
    print(f"  {'measure':36s} {'churn':>10s} {'alone':>10s} {'ratio':>7s}")
    print(f"  {'deadlock detected (server log)':36s} {deadlocks_churn:>10d} {deadlocks_alone:>10d}")
    print(f"  {'hot upserts/s, all writers':36s} {rate_churn:>10.1f} {rate_alone:>10.1f} "
          f"{rate_churn / rate_alone:>7.3f}")
    for role in ("hot writer", "retrainer", "re-creator", "cold writer"):
        done = [f for r, f in churn if r == role]
        counts = {k: sum(f[k] for f in done) for k in done[0] if k not in ("elapsed", "first refusal")}
        print(f"  {role + ' (churn)':36s} " + ", ".join(f"{k} {v}" for k, v in counts.items()))
    for statement, count in statements.most_common():
        print(f"  in a deadlock {count:4d} x: {statement}")
    for label, figures in (("alone", alone), ("churn", churn)):
        for role, f in figures:
            if f["refused"]:
                print(f"  first refusal of a {role} ({label}): {f['first refusal']}")
                break


if __name__ == "__main__":
    main()
