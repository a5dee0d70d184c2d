"""A script that ends while daemon threads are inside calls (trainings in the
BLAS's matrix products, upserts, queries) ends without a crash, with the
status it ends with, on every store; the calls it did not finish end as a
killed process's do. Before that, the exit-time destructors of the loaded
libraries (the BLAS's thread buffers, the stores' own) ran under those
threads and the process died of SIGSEGV."""
import json

import pytest

from conftest import run_python, unique_name, unique_table

# Waits (bounded) until every thread is inside a native call, with the GIL
# released, and trainings have logged as often as there are trainers that
# they read their items and go on to cluster them, then ends as `ending`
# says. Each thread loops on its calls; a training's clustering (its matrix
# products) outlasts the interpreter's shutdown.
SCRIPT = """
import sys, threading, time
import numpy as np
import nivoradb_core as nv
from nivoradb_core._core import _testing

KEY = bytes(range(1, 33))
DIM = 32
TRAINERS, WRITERS, READERS = 3, 2, 2
LOG = {log!r}
configs = [nv.DBConfig(*triple) for triple in {triples!r}]
client = nv.Client("test", *configs)
log = nv.Logger.instance()
log.configure("info", to_file=True, file_path=LOG)


def filled(name, n, seed):
    index = client.create_index(name, KEY, nv.IndexIVFFlat(DIM), logger=log)
    vectors = np.random.default_rng(seed).standard_normal((n, DIM)).astype(np.float32)
    index.upsert([str(i) for i in range(n)], vectors)
    return index


trained = filled({prefix!r} + "-shared", 2_000, seed=0)
trained.train(n_lists=16)
trainees = [filled({prefix!r} + f"-train-{{k}}", 10_000, seed=k + 1)
            for k in range(TRAINERS)]
failures = []


def looping(call):
    def run():
        try:
            while True:
                call()
        except BaseException as e:  # noqa: BLE001 - told by the main thread
            failures.append(f"{{type(e).__name__}}: {{e}}")
            raise
    return run


def writer(k):
    ids = [f"w{{k}}-{{i}}" for i in range(500)]
    vectors = np.random.default_rng(100 + k).standard_normal((500, DIM)).astype(np.float32)
    return looping(lambda: trained.upsert(ids, vectors))


def reader(k):
    queries = np.random.default_rng(200 + k).standard_normal((200, DIM)).astype(np.float32)
    return looping(lambda: trained.query(queries, top_k=10))


def clustering():
    with open(LOG, encoding="utf-8") as f:
        return f.read().count(" items for training")


def all_inside():
    return (clustering() >= TRAINERS
            and _testing.native_calls_running() == len(bodies))


bodies = ([looping(lambda index=index: index.train(n_lists=128, tolerance=0, max_iters=300))
           for index in trainees]
          + [writer(k) for k in range(WRITERS)] + [reader(k) for k in range(READERS)])
for body in bodies:
    threading.Thread(target=body, daemon=True).start()
deadline = time.monotonic() + 60
while not all_inside() and not failures:
    if time.monotonic() > deadline:
        sys.exit("the threads were not all inside calls within 60 s")
    time.sleep(0.002)
if failures:
    sys.exit("a thread failed: " + failures[0])
print("ending", _testing.native_calls_running(), flush=True)
{ending}
"""

# A process after it: the calls cut short left the indexes usable, as a
# killed process's do.
AFTER = """
import json
import nivoradb_core as nv
KEY = bytes(range(1, 33))
client = nv.Client("test", *[nv.DBConfig(*triple) for triple in {triples!r}])
shared = client.load_index({prefix!r} + "-shared", KEY)
trainee = client.load_index({prefix!r} + "-train-0", KEY)
trainee.train(n_lists=16)
vector = trainee.get(["7"])[0]["vector"]
print(json.dumps([[g["id"] for g in shared.get(["0", "1999"])], trainee.get_num_vectors(),
                  trainee.query(vector, top_k=1)[0]["id"]]))
"""

ENDINGS = {"sys.exit(3)": ("sys.exit(3)", 3),
           "an uncaught exception": ("raise KeyError('the end')", 1)}


@pytest.fixture(params=["memory", "threadsafememory", "rocksdb", "redis", "postgres"])
def triples(request, tmp_path):
    """[location, table, connection] of the index, config and items
    locations of a fresh store."""
    kind = request.param
    if kind == "rocksdb":
        return [["rocksdb", None, str(tmp_path / "db")]] * 3
    if kind in ("memory", "threadsafememory"):
        return [[kind, None, None]] * 3
    connection = request.getfixturevalue(kind + "_server").connection_string()
    table = unique_table()
    return [[kind, f"{table}_{part}", connection] for part in ("index", "config", "items")]


def ended(tmp_path, triples, ending, prefix=None):
    done = run_python(SCRIPT.format(triples=triples, prefix=prefix or unique_name("exit"),
                                    log=str(tmp_path / "log"), ending=ending))
    assert done.stdout.startswith("ending "), done.stderr[-3000:]
    return done


def test_a_script_returns_while_threads_train_upsert_and_query(tmp_path, triples):
    prefix = unique_name("exit")
    done = ended(tmp_path, triples, "pass", prefix)
    assert done.returncode == 0, done.stderr[-3000:]
    if triples[0][0] in ("memory", "threadsafememory"):
        return  # nothing outlives the process
    after = run_python(AFTER.format(triples=triples, prefix=prefix))
    assert after.returncode == 0, after.stderr[-3000:]
    assert json.loads(after.stdout) == [["0", "1999"], 10_000, "7"]


@pytest.mark.parametrize("ending", ENDINGS)
def test_the_process_ends_with_the_status_it_ends_with(tmp_path, ending):
    code, status = ENDINGS[ending]
    done = ended(tmp_path, [["threadsafememory", None, None]] * 3, code)
    assert done.returncode == status, done.stderr[-3000:]
    if status == 1:
        assert "KeyError: 'the end'" in done.stderr
