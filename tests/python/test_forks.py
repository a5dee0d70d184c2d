"""A process that forks after opening clients: a child that makes its own
client finishes, a child ends however it leaves, a child never touches its
parent's RocksDB database or server connections, and nothing either process
was told is done goes missing. Every wait is bounded: a child that does not
finish in time is killed and the test fails."""
import json
import multiprocessing
import os
import pathlib
import signal
import subprocess
import sys
import time

import numpy as np
import pytest

import nivoradb_core as nv
from conftest import KEY, clustered, run_python, unique_name, unique_table

CHILD_TIMEOUT = 120  # seconds a forked child may take
DIM = 8


def in_child(body, timeout=CHILD_TIMEOUT, then=None):
    """Runs body() in a forked child; returns what it returned (JSON), or
    raises AssertionError with the child's error. The parent runs then()
    meanwhile, when given. A child still running at the deadline is killed
    and the test fails."""
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:  # the child: never returns into pytest
        os.close(read_end)
        try:
            outcome = {"ok": body()}
        except BaseException as e:  # noqa: BLE001 - reported to the parent
            outcome = {"error": f"{type(e).__name__}: {e}"}
        with os.fdopen(write_end, "w") as out:
            out.write(json.dumps(outcome))
        os._exit(0)
    os.close(write_end)
    try:
        if then is not None:
            then()
    finally:
        deadline = time.monotonic() + timeout
        while os.waitpid(pid, os.WNOHANG) == (0, 0):
            if time.monotonic() > deadline:
                os.kill(pid, signal.SIGKILL)
                os.waitpid(pid, 0)
                os.close(read_end)
                pytest.fail(f"forked child did not finish within {timeout} s")
            time.sleep(0.02)
    with os.fdopen(read_end) as result:
        text = result.read()
    assert text, "forked child died without a word"
    outcome = json.loads(text)
    assert "error" not in outcome, outcome["error"]
    return outcome["ok"]


@pytest.fixture(params=["memory", "threadsafememory", "rocksdb", "redis", "redis_tls",
                        "postgres"])
def location(request, tmp_path):
    """A function making the three DBConfigs of one location: a fresh table
    on a real server, or a fresh folder (RocksDB, or a child's own folder
    when given `folder`)."""
    kind = request.param
    server = {"redis": "redis_server", "redis_tls": "redis_tls_server",
              "postgres": "postgres_server"}.get(kind)
    connection = request.getfixturevalue(server).connection_string() if server else None
    table = unique_table()

    def triples(folder=None):
        """[location, table, connection] of the index, config and items
        locations."""
        if kind == "rocksdb":
            return [["rocksdb", None, str(folder or tmp_path / "db")]] * 3
        store = "redis" if kind == "redis_tls" else kind
        if connection is None:
            return [[store, None, None]] * 3
        return [[store, f"{table}_{part}", connection] for part in ("index", "config", "items")]

    def configs(folder=None):
        return [nv.DBConfig(*triple) for triple in triples(folder)]

    configs.kind = kind
    configs.triples = triples
    return configs


def items_of(prefix, n, seed):
    vectors = clustered(n, DIM, seed=seed)
    return [{"id": f"{prefix}{i}", "vector": vectors[i], "metadata": {"n": i}} for i in range(n)]


def check_items(index, items):
    """Every item reads back whole, each under its own id."""
    got = {g["id"]: g for g in index.get([item["id"] for item in items])}
    assert sorted(got) == sorted(item["id"] for item in items)
    for item in items:
        assert got[item["id"]]["metadata"] == item["metadata"]
        assert np.allclose(got[item["id"]]["vector"], item["vector"], atol=1e-5)


def test_child_makes_its_own_client_after_the_parent_trained(location, tmp_path):
    # The parent's upsert and training start OpenMP teams; a child's own work
    # then runs without the threads the fork did not copy.
    parent = nv.Client("test", *location()).create_index(unique_name(), KEY,
                                                         nv.IndexIVFFlat(DIM))
    parent.upsert(items_of("p", 12_000, seed=1))
    parent.train(n_lists=32)

    def child():
        index = nv.Client("test", *location(tmp_path / "child_db")).create_index(
            unique_name("child"), KEY, nv.IndexIVFFlat(DIM))
        items = items_of("c", 12_000, seed=2)
        index.upsert(items)
        index.train(n_lists=32)
        found = index.query(items[7]["vector"], top_k=1)
        return [found[0]["id"], index.get_num_vectors()]

    assert in_child(child) == ["c7", 12_000]
    assert parent.get_num_vectors() == 12_000
    assert parent.query(parent.get(["p5"])[0]["vector"], top_k=1)[0]["id"] == "p5"


def test_child_on_the_parents_rocksdb_folder_is_refused(tmp_path):
    folder = str(tmp_path / "db")
    configs = [nv.DBConfig("rocksdb", connection_string=folder)] * 3
    client = nv.Client("test", *configs)
    name = unique_name()
    index = client.create_index(name, KEY, nv.IndexIVFFlat(DIM))
    before = items_of("p", 20, seed=3)
    index.upsert(before)

    def child():
        refusals = []
        try:
            nv.Client("test", *configs)
            refusals.append("opened")
        except RuntimeError as e:
            refusals.append(str(e))
        for use in (lambda: index.upsert(items_of("c", 5, seed=4)), index.list_ids,
                    client.list_indexes):
            try:
                use()
                refusals.append("used")
            except (RuntimeError, ValueError) as e:
                refusals.append(str(e))
        return refusals

    opened, *refused = in_child(child)
    assert f"another process (pid {os.getpid()}) has the folder '" in opened
    for refusal in refused:
        assert f"was opened in another process (pid {os.getpid()})" in refusal
        assert "open a new Client on it once that process has let the folder go" in refusal
    # The parent goes on, and what it wrote before and after is kept.
    after = items_of("q", 20, seed=5)
    index.upsert(after)
    check_items(index, before + after)
    del index, client
    outcome = run_python(f"""
        import nivoradb_core as nv
        db = nv.DBConfig("rocksdb", connection_string={folder!r})
        index = nv.Client("test", db, db, db).load_index({name!r}, bytes(range(1, 33)))
        print(sorted(index.list_ids()))
    """)
    assert outcome.returncode == 0, outcome.stderr[-3000:]
    assert outcome.stdout.strip() == str(sorted(i["id"] for i in before + after))


def test_child_opens_the_parents_folder_once_the_parent_let_it_go(tmp_path):
    folder = str(tmp_path / "db")
    configs = [nv.DBConfig("rocksdb", connection_string=folder)] * 3
    state = {"client": nv.Client("test", *configs)}
    name = unique_name()
    items = items_of("p", 20, seed=9)
    state["client"].create_index(name, KEY, nv.IndexIVFFlat(DIM)).upsert(items)
    let_go = tmp_path / "let_go"

    def child():
        deadline = time.monotonic() + 60
        while not let_go.exists():
            assert time.monotonic() < deadline, "the parent never let the folder go"
            time.sleep(0.01)
        index = nv.Client("test", *configs).load_index(name, KEY)
        index.upsert(items_of("c", 5, seed=10))
        return sorted(index.list_ids())

    def parent_lets_go():
        state.clear()  # the last Client on the folder: it closes
        let_go.touch()

    expected = sorted([i["id"] for i in items] + [f"c{i}" for i in range(5)])
    assert in_child(child, then=parent_lets_go) == expected
    assert sorted(nv.Client("test", *configs).load_index(name, KEY).list_ids()) == expected


@pytest.mark.parametrize("server", ["redis_server", "redis_tls_server", "postgres_server"])
def test_parent_and_child_share_an_inherited_index(server, request):
    connection = request.getfixturevalue(server).connection_string()
    table = unique_table()
    store = "postgres" if server == "postgres_server" else "redis"
    configs = [nv.DBConfig(store, table_name=f"{table}_{part}", connection_string=connection)
               for part in ("index", "config", "items")]
    name = unique_name()
    index = nv.Client("test", *configs).create_index(name, KEY, nv.IndexIVFFlat(DIM))
    index.upsert(items_of("base", 50, seed=6))

    def work(prefix, seed):
        # Writes small batches and reads each back through the same object
        # for about two seconds; any error or wrong answer fails the test.
        done = []
        rounds, deadline = 0, time.monotonic() + 2
        while time.monotonic() < deadline:
            batch = items_of(f"{prefix}{rounds}-", 5, seed=seed + rounds)
            index.upsert(batch)
            check_items(index, batch)
            done += [item["id"] for item in batch]
            rounds += 1
        return done

    parent_ids = []
    child_ids = in_child(lambda: work("child", 1000),
                         then=lambda: parent_ids.extend(work("parent", 2000)))
    assert parent_ids and child_ids
    # The parent's own connection still serves it, and a new client finds
    # everything both processes were told was written.
    index.upsert(items_of("last", 3, seed=7))
    fresh = nv.Client("test", *configs).load_index(name, KEY)
    expected = set(parent_ids) | set(child_ids) | {f"base{i}" for i in range(50)}
    expected |= {f"last{i}" for i in range(3)}
    assert set(fresh.list_ids()) == expected


ENDINGS = pathlib.Path(__file__).with_name("forked_endings.py")


@pytest.mark.parametrize("telemetry", ["telemetry off", "telemetry on"])
@pytest.mark.parametrize("parent", ["waiting", "busy"])
def test_children_end_however_they_leave(location, parent, telemetry, tmp_path, request):
    # forked_endings.py forks a child for each way of leaving: sys.exit, the
    # end of its script, an atexit hook that drops what it inherited, del
    # and the garbage collector, os._exit, sys.exit after using a client of
    # its own, and (beside a waiting parent) sys.exit after calls on what it
    # inherited. At each fork the parent's background threads wait
    # (telemetry worker, RocksDB's), or one of its threads is inside a call
    # on the same client. Every child must end; the parent's indexes go on
    # working, its telemetry connection stays the one it had, and its
    # RocksDB folder stays locked by it.
    env = dict(os.environ, NIVORADB_TELEMETRY_URL="")
    server = None
    if telemetry == "telemetry on":
        server = request.getfixturevalue("telemetry_server")
        env.update(server.environment())
        connections = server.connections()
    folder = str(tmp_path / "db") if location.kind == "rocksdb" else None
    args = {"location": location.triples(), "own_location": location.triples(tmp_path / "own"),
            "busy": parent == "busy", "folder": folder}
    done = subprocess.run([sys.executable, str(ENDINGS), json.dumps(args)], capture_output=True,
                          text=True, env=env, timeout=300)
    assert done.returncode == 0, done.stderr[-3000:]
    report = json.loads(done.stdout.splitlines()[-1])
    left = {way: child["code"] for way, child in report["children"].items()}
    assert left == dict.fromkeys(left, 0), (
        f"exit codes (None: killed after 20 s): {left}\n{done.stderr[-3000:]}")
    if folder is not None:
        assert f"another process (pid {report['parent']}) has the folder" in report["refusal"]
    if server is not None:
        # One connection of the parent's client, used from first to last,
        # and one of the child's own client.
        assert server.connections() - connections == 2


# Pool workers find the index their parent opened here (fork start method).
POOL_STATE = {}


def pool_worker(worker):
    index = POOL_STATE["index"]
    items = items_of(f"w{worker}-", 51, seed=100 + worker)
    try:
        index.upsert(items)
    except (RuntimeError, ValueError) as e:
        return {"error": str(e)}
    got = index.get([item["id"] for item in items])
    return {"ids": sorted(g["id"] for g in got), "count": len(index.list_ids())}


def test_two_workers_of_a_fork_pool(location):
    index = nv.Client("test", *location()).create_index(unique_name(), KEY, nv.IndexIVFFlat(DIM))
    index.upsert(items_of("p", 12_000, seed=8))
    index.train(n_lists=32)
    POOL_STATE["index"] = index
    pool = multiprocessing.get_context("fork").Pool(2)
    try:
        results = pool.map_async(pool_worker, [0, 1]).get(timeout=CHILD_TIMEOUT)
    except multiprocessing.TimeoutError:
        pytest.fail("fork pool workers did not finish")
    finally:
        pool.terminate()
        pool.join()
        POOL_STATE.clear()
    mine = {i for i in index.list_ids() if i.startswith("w")}
    if location.kind == "rocksdb":
        # The folder is the parent's: the workers are refused, nothing is lost.
        for result in results:
            assert "was opened in another process" in result["error"]
        assert mine == set() and index.get_num_vectors() == 12_000
        return
    for worker, result in enumerate(results):
        assert result["ids"] == sorted(f"w{worker}-{i}" for i in range(51))
    if location.kind in ("memory", "threadsafememory"):
        # Each worker wrote its own copy of the in-process store.
        assert mine == set()
        assert [r["count"] for r in results] == [12_051, 12_051]
    else:
        assert mine == {f"w{w}-{i}" for w in (0, 1) for i in range(51)}
