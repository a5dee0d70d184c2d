"""Readers beside writers and trainings: a reader asks for the exact vector of
items nobody writes again and lists the ids while other clients upsert new
ids and train, in other threads of one process and in other processes on
Redis and PostgreSQL. Every answer names the asked item, at distance 0 and
with its own metadata; every listing holds every id stored before it began;
no read fails."""
import json
import os
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest

import nivoradb_core as nv
from conftest import KEY, unique_name, unique_table

ITEMS = 10_000  # the fewest a training takes
READ_SECONDS = 6
TIMEOUT = 240  # seconds any child process may take


def vector_of(i):
    """A vector that spells i in digits: every item's own vector is nearest
    to it alone, at distance 0, and its neighbours at distance 1 or more."""
    return np.array([i % 10, i // 10 % 10, i // 100 % 10, i // 1000 % 10, i // 10000 % 10,
                     0, 0, 0], np.float32)


def new_items(writer, batch, count):
    """New ids far from the stored vectors."""
    return [{"id": f"w{writer}-{batch}-{k}",
             "vector": np.array([50 + writer, 50 + batch % 7, k % 10, k // 10 % 10, 0, 0, 0, 0],
                                np.float32),
             "metadata": {"w": writer}} for k in range(count)]


def train_again(index):
    """One training; beside writers that never pause it may give up, as the
    README says, and is tried again."""
    try:
        index.train(n_lists=16, max_iters=5)
    except RuntimeError as e:
        if "could not take in the writes of other clients in time" not in str(e):
            raise


def fill(index):
    index.upsert([{"id": str(i), "vector": vector_of(i), "metadata": {"x": i}}
                  for i in range(ITEMS)])
    index.train(n_lists=16, max_iters=5)


def read_beside(index, seconds, seed, listing):
    """Listings (or queries) for `seconds`: (reads, the wrong answers as text)."""
    rng = np.random.default_rng(seed)
    wrong = []
    deadline = time.monotonic() + seconds
    reads = 0
    while time.monotonic() < deadline:
        reads += 1
        if listing:
            try:
                listed = index.list_ids()
            except Exception as e:  # every failure is a finding
                wrong.append(f"list_ids raised {e!r}")
                continue
            missing = ITEMS - len(set(listed) & {str(i) for i in range(ITEMS)})
            if missing:
                wrong.append(f"list_ids lacks {missing} of the stored ids ({len(listed)} listed)")
            continue
        i = int(rng.integers(ITEMS))
        filters = {"x": {"$gte": 0}} if reads % 2 else {}
        try:
            hits = index.query(vector_of(i), top_k=1, filters=filters)
        except Exception as e:
            wrong.append(f"query of {i} raised {e!r}")
            continue
        if (len(hits) != 1 or hits[0]["id"] != str(i) or hits[0]["distance"] != 0.0
                or hits[0]["metadata"] != {"x": i}):
            wrong.append(f"query of {i} answered {hits}")
    return reads, wrong


def test_reads_beside_writers_and_trainings_in_one_process():
    db = nv.DBConfig("threadsafememory")
    name = unique_name("reads")
    fill(nv.Client("test", db, db, db).create_index(name, KEY, nv.IndexIVFFlat(8)))
    stop = threading.Event()
    errors = []

    def write(w):
        index = nv.Client("test", db, db, db).load_index(name, KEY)
        batch = 0
        while not stop.is_set():
            index.upsert(new_items(w, batch, (1, 100, 2000)[batch % 3]))
            batch += 1

    def train():
        index = nv.Client("test", db, db, db).load_index(name, KEY)
        while not stop.is_set():
            train_again(index)

    def guarded(body, *args):
        try:
            body(*args)
        except Exception as e:
            errors.append(repr(e))

    threads = [threading.Thread(target=guarded, args=(write, w)) for w in range(3)]
    threads.append(threading.Thread(target=guarded, args=(train,)))
    for t in threads:
        t.start()
    found = {}

    def read(listing):
        index = nv.Client("test", db, db, db).load_index(name, KEY)
        found[listing] = read_beside(index, READ_SECONDS, seed=1, listing=listing)

    readers = [threading.Thread(target=guarded, args=(read, listing)) for listing in (False, True)]
    for t in readers:
        t.start()
    for t in readers:
        t.join(TIMEOUT)
    stop.set()
    for t in threads:
        t.join(TIMEOUT)
    assert not any(t.is_alive() for t in threads + readers)
    assert errors == []
    for listing, (reads, wrong) in found.items():
        assert reads > 0
        assert wrong == [], f"{len(wrong)} of {reads} reads: {wrong[:5]}"


# A child process on the index of `store`: a writer of new ids, a trainer,
# or the reader, which prints its findings as JSON.
CHILD = """
import json, os, sys, time
import numpy as np
import nivoradb_core as nv
sys.path.insert(0, {tests!r})
from test_reads_beside_writes import new_items, read_beside, train_again
args = json.loads(sys.argv[1])
location, table, connection = args["store"]
dbs = [nv.DBConfig(location, table_name=f"{{table}}_{{kind}}", connection_string=connection)
       for kind in ("index", "config", "items")]
index = nv.Client("test", *dbs).load_index(args["name"], bytes(range(1, 33)))
deadline = time.monotonic() + args["seconds"]
if args["role"] in ("querier", "lister"):
    print(json.dumps(read_beside(index, args["seconds"], seed=2, listing=args["role"] == "lister")))
elif args["role"] == "trainer":
    while time.monotonic() < deadline:
        train_again(index)
else:
    batch = 0
    while time.monotonic() < deadline:
        index.upsert(new_items(args["role"], batch, (1, 100, 500)[batch % 3]))
        batch += 1
"""


@pytest.fixture(params=["redis", "postgres"])
def store(request):
    server = request.getfixturevalue(f"{request.param}_server")
    return request.param, unique_table(), server.connection_string()


def test_reads_beside_writer_and_trainer_processes(store):
    location, table, connection = store
    dbs = [nv.DBConfig(location, table_name=f"{table}_{kind}", connection_string=connection)
           for kind in ("index", "config", "items")]
    name = unique_name("reads")
    fill(nv.Client("test", *dbs).create_index(name, KEY, nv.IndexIVFFlat(8)))
    code = textwrap.dedent(CHILD.format(tests=os.path.dirname(__file__)))
    procs = {}
    for role in (0, 1, "trainer", "querier", "lister"):
        payload = json.dumps({"store": list(store), "name": name, "role": role,
                              "seconds": READ_SECONDS})
        procs[role] = subprocess.Popen([sys.executable, "-c", code, payload],
                                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    outs = {}
    for role, proc in procs.items():
        out, err = proc.communicate(timeout=TIMEOUT)
        assert proc.returncode == 0, f"{role}: {err[-3000:]}"
        outs[role] = out
    for role in ("querier", "lister"):
        reads, wrong = json.loads(outs[role].strip().splitlines()[-1])
        assert reads > 0
        assert wrong == [], f"{role}: {len(wrong)} of {reads} reads: {wrong[:5]}"
