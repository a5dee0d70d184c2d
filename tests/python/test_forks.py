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
import threading
import time

import numpy as np
import pytest

import nivoradb_core as nv
from conftest import KEY, clustered, run_python, unique_name, unique_table

CHILD_TIMEOUT = 120  # seconds a forked child may take
DIM = 8


def in_children(bodies, timeout=CHILD_TIMEOUT, then=None):
    """Forks one child for each of bodies ({name: body}) and returns {name:
    what body() returned (JSON)}, or raises AssertionError with a child's
    error. The parent runs then() meanwhile, when given. Children still
    running at the deadline are killed and the test fails, naming them."""
    children = {}
    for name, body in bodies.items():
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
        children[name] = (pid, read_end)
    hung = []
    try:
        if then is not None:
            then()
    finally:
        deadline = time.monotonic() + timeout
        for name, (pid, read_end) in children.items():
            while os.waitpid(pid, os.WNOHANG) == (0, 0):
                if time.monotonic() > deadline:
                    os.kill(pid, signal.SIGKILL)
                    os.waitpid(pid, 0)
                    hung.append(name)
                    break
                time.sleep(0.02)
    outcomes = {}
    for name, (pid, read_end) in children.items():
        with os.fdopen(read_end) as result:
            outcomes[name] = result.read()
    if hung:
        pytest.fail(f"forked children did not finish within {timeout} s: {hung}")
    results = {}
    for name, text in outcomes.items():
        assert text, f"forked child {name} died without a word"
        outcome = json.loads(text)
        assert "error" not in outcome, f"{name}: {outcome['error']}"
        results[name] = outcome["ok"]
    return results


def in_child(body, timeout=CHILD_TIMEOUT, then=None):
    """Runs body() in a forked child; returns what it returned (JSON), as
    in_children does."""
    return in_children({"child": body}, timeout, then)["child"]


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
    for refusal, kind in zip(refused, ["index", "index", "Client"]):
        assert refusal.startswith(inherited_refusal(kind)), refusal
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
def test_parent_and_a_child_with_its_own_client_share_an_index(server, request):
    connection = request.getfixturevalue(server).connection_string()
    table = unique_table()
    store = "postgres" if server == "postgres_server" else "redis"
    configs = [nv.DBConfig(store, table_name=f"{table}_{part}", connection_string=connection)
               for part in ("index", "config", "items")]
    name = unique_name()
    index = nv.Client("test", *configs).create_index(name, KEY, nv.IndexIVFFlat(DIM))
    index.upsert(items_of("base", 50, seed=6))

    def work(through, prefix, seed):
        # Writes small batches and reads each back through the same object
        # for about two seconds; any error or wrong answer fails the test.
        done = []
        rounds, deadline = 0, time.monotonic() + 2
        while time.monotonic() < deadline:
            batch = items_of(f"{prefix}{rounds}-", 5, seed=seed + rounds)
            through.upsert(batch)
            check_items(through, batch)
            done += [item["id"] for item in batch]
            rounds += 1
        return done

    def child():
        # The inherited index is the parent's; the child's own client opens
        # the same stored index.
        refused = refusal_of("upsert", None, index, name)
        return [refused, work(nv.Client("test", *configs).load_index(name, KEY), "child", 1000)]

    parent_ids = []
    refused, child_ids = in_child(child,
                                  then=lambda: parent_ids.extend(work(index, "parent", 2000)))
    check_refusal("upsert", refused)
    assert parent_ids and child_ids
    # The parent's own connection still serves it, and a new client finds
    # everything both processes were told was written.
    index.upsert(items_of("last", 3, seed=7))
    fresh = nv.Client("test", *configs).load_index(name, KEY)
    expected = set(parent_ids) | set(child_ids) | {f"base{i}" for i in range(50)}
    expected |= {f"last{i}" for i in range(3)}
    assert set(fresh.list_ids()) == expected


FORKS_BESIDE_WRITES = 10  # forks made beside a writing thread
WRITES_TIMEOUT = 30  # seconds such a child may take


def test_own_client_opens_an_index_a_parent_thread_was_writing_at_the_fork():
    # The parent writes the index without pause on another thread, so some
    # fork lands inside one of its store calls. The child's own Client opens
    # the index, reads every item it lists whole, and writes it.
    configs = [nv.DBConfig("threadsafememory")] * 3
    name = unique_name()
    index = nv.Client("test", *configs).create_index(name, KEY, nv.IndexIVFFlat(DIM))
    stable = items_of("p", 20, seed=23)
    index.upsert(stable)
    batch = items_of("w", 5, seed=24)
    stop = threading.Event()
    errors = []

    def write():
        try:
            for n in range(1_000_000):
                if stop.is_set():
                    return
                index.upsert([dict(item, id=f"w{n}-{i}") for i, item in enumerate(batch)])
                if n % 3 == 2:
                    index.delete([f"w{n - 1}-0"])
        except BaseException as e:  # noqa: BLE001 - reported by the test
            errors.append(f"{type(e).__name__}: {e}")

    def child():
        own = nv.Client("test", *configs).load_index(name, KEY)
        check_items(own, stable)
        listed = own.list_ids()
        read = own.get(listed)
        own.upsert(items_of("c", 5, seed=25))
        check_items(own, items_of("c", 5, seed=25))
        return [sorted(g["id"] for g in read) == sorted(listed)]

    writer = threading.Thread(target=write, daemon=True)
    writer.start()
    try:
        for _ in range(FORKS_BESIDE_WRITES):
            time.sleep(0.01)
            assert in_child(child, timeout=WRITES_TIMEOUT) == [True]
    finally:
        stop.set()
        writer.join(60)
    assert not writer.is_alive() and not errors, errors
    check_items(index, stable)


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


def fork_pool_map(work, args, timeout, workers=2):
    """work mapped over args by a pool of forked workers, bounded by timeout;
    POOL_STATE is cleared after."""
    pool = multiprocessing.get_context("fork").Pool(workers)
    try:
        return pool.map_async(work, args).get(timeout=timeout)
    except multiprocessing.TimeoutError:
        pytest.fail("fork pool workers did not finish")
    finally:
        pool.terminate()
        pool.join()
        POOL_STATE.clear()


def pool_worker(worker):
    """[the refusal of an upsert on the inherited index, what the worker's
    own client wrote and read back (None where it cannot reach the
    parent's index: MEMORY, RocksDB)]."""
    index, configs, name = POOL_STATE["index"], POOL_STATE["configs"], POOL_STATE["name"]
    kind = POOL_STATE["kind"]
    items = items_of(f"w{worker}-", 51, seed=100 + worker)
    refused = refusal_of("upsert", None, index, name)
    if kind in ("memory", "rocksdb"):
        return [refused, None]
    own = nv.Client("test", *configs).load_index(name, KEY)
    own.upsert(items)
    got = own.get([item["id"] for item in items])
    return [refused, sorted(g["id"] for g in got)]


def test_two_workers_of_a_fork_pool(location):
    # After a training (OpenMP teams in the parent) the workers are refused
    # the inherited index, and open it through a client of their own.
    configs = location()
    name = unique_name()
    index = nv.Client("test", *configs).create_index(name, KEY, nv.IndexIVFFlat(DIM))
    index.upsert(items_of("p", 12_000, seed=8))
    index.train(n_lists=32)
    POOL_STATE.update(index=index, configs=configs, name=name, kind=location.kind)
    results = fork_pool_map(pool_worker, [0, 1], CHILD_TIMEOUT)
    for refused, _ in results:
        check_refusal("upsert", refused)
    mine = {i for i in index.list_ids() if i.startswith("w")}
    if location.kind in ("memory", "rocksdb"):
        assert mine == set() and index.get_num_vectors() == 12_000
        return
    for worker, (_, ids) in enumerate(results):
        assert ids == sorted(f"w{worker}-{i}" for i in range(51))
    if location.kind == "threadsafememory":
        # Each worker wrote its own copy of the in-process store.
        assert mine == set()
    else:
        assert mine == {f"w{w}-{i}" for w in (0, 1) for i in range(51)}


# ---- inherited objects beside a parent thread inside a call ----------------

REFUSAL_TIMEOUT = 30  # seconds a child may take to be refused (it is at once)

# The calls a child may try on what it inherited, each with the type its
# method raises for a store failure (RuntimeError where it reads no store):
# the type of the refusal.
INDEX_CALLS = {
    "query": (ValueError,
              lambda index: index.query([0.5] * DIM, top_k=3, filters={"n": {"$gte": 0}})),
    "query_numpy": (RuntimeError,
                    lambda index: index.query_numpy(np.ones((2, DIM), np.float32), top_k=3,
                                                    batch=True)),
    "get": (RuntimeError, lambda index: index.get(["p0", "p1"])),
    "upsert": (ValueError, lambda index: index.upsert(items_of("c", 5, seed=21))),
    "delete": (RuntimeError, lambda index: index.delete(["p0"])),
    "train": (RuntimeError, lambda index: index.train(n_lists=2)),
    "list_ids": (ValueError, lambda index: index.list_ids()),
    "get_num_vectors": (RuntimeError, lambda index: index.get_num_vectors()),
    "delete_index": (RuntimeError, lambda index: index.delete_index()),
    "is_trained": (RuntimeError, lambda index: index.is_trained()),
    "index_name": (RuntimeError, lambda index: index.index_name()),
    "index_config": (RuntimeError, lambda index: index.index_config()),
    "dimension": (RuntimeError, lambda index: index.dimension),
}
CLIENT_CALLS = {
    "list_indexes": (ValueError, lambda client, name: client.list_indexes()),
    "load_index": (RuntimeError, lambda client, name: client.load_index(name, KEY)),
    "create_index": (ValueError, lambda client, name: client.create_index(unique_name(), KEY)),
}
INHERITED_CALLS = list(INDEX_CALLS) + list(CLIENT_CALLS)


def inherited_refusal(kind):
    """The start of what a child is told by an inherited Client or index."""
    return (f"This {kind} was opened in another process (pid {os.getpid()}) before this one "
            "was forked from it, and cannot be used here; make a new Client in this process")


def refusal_of(call, client, index, name):
    """[exception type, message] of an inherited call, or ["returned", ""]."""
    try:
        if call in INDEX_CALLS:
            INDEX_CALLS[call][1](index)
        else:
            CLIENT_CALLS[call][1](client, name)
    except Exception as e:  # noqa: BLE001 - compared by the test
        return [type(e).__name__, str(e)]
    return ["returned", ""]


def check_refusal(call, refusal):
    expected_type, kind = ((INDEX_CALLS[call][0], "index") if call in INDEX_CALLS
                           else (CLIENT_CALLS[call][0], "Client"))
    assert refusal[0] == expected_type.__name__, f"{call}: {refusal}"
    assert refusal[1].startswith(inherited_refusal(kind)), f"{call}: {refusal}"


class HeldUpsert:
    """A thread of this process inside an upsert on `index`, held after it
    wrote its rows (with the index's lock, and a MEMORY client's, taken)
    until release(): a fork meanwhile finds it inside the call."""

    def __init__(self, index, folder):
        self.index = index
        self.reached = folder / "held"
        self.go = folder / "go"
        self.error = None
        nv._core._testing.stop_at("item-rows-written", str(self.go), str(self.reached))
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()
        deadline = time.monotonic() + 60
        while not self.reached.exists():
            assert self.error is None, self.error
            assert time.monotonic() < deadline, "the upsert never reached its hold"
            time.sleep(0.01)

    def run(self):
        try:
            self.index.upsert(items_of("held", 5, seed=20))
        except BaseException as e:  # noqa: BLE001 - reported by release()
            self.error = f"{type(e).__name__}: {e}"

    def release(self):
        nv._core._testing.stop_at("")
        self.go.touch()
        self.thread.join(120)
        assert not self.thread.is_alive(), "the held upsert did not finish"
        assert self.error is None, self.error


@pytest.fixture
def held_parent(location, tmp_path):
    """(client, index, name, held) of this process: the index holds items
    p0..p19, and `held` is a thread inside an upsert on it. Afterwards the
    held upsert finishes and everything reads back whole."""
    client = nv.Client("test", *location())
    name = unique_name()
    index = client.create_index(name, KEY, nv.IndexIVFFlat(DIM))
    items = items_of("p", 20, seed=19)
    index.upsert(items)
    held = HeldUpsert(index, tmp_path)
    try:
        yield client, index, name, held
    finally:
        held.release()
    check_items(index, items + items_of("held", 5, seed=20))


def own_client_works(location, tmp_path):
    """What a child's own Client does on the location (RocksDB: a folder of
    its own): [the nearest id to an item it wrote, its item count]."""
    nv._core._testing.stop_at("")  # the parent's hold is not the child's
    index = nv.Client("test", *location(tmp_path / "child_db")).create_index(
        unique_name("child"), KEY, nv.IndexIVFFlat(DIM))
    items = items_of("c", 30, seed=22)
    index.upsert(items)
    return [index.query(items[4]["vector"], top_k=1)[0]["id"], index.get_num_vectors()]


def test_inherited_objects_refuse_at_once_beside_a_thread_inside_a_call(
        location, held_parent, tmp_path):
    # Each call in a child of its own, all forked while the parent's thread
    # holds the index's lock: a call that takes it waits for ever.
    client, index, name, _ = held_parent
    bodies = {call: (lambda call=call: refusal_of(call, client, index, name))
              for call in INHERITED_CALLS}
    bodies["own client"] = lambda: own_client_works(location, tmp_path)
    results = in_children(bodies, timeout=REFUSAL_TIMEOUT)
    assert results.pop("own client") == ["c4", 30]
    for call, refusal in results.items():
        check_refusal(call, refusal)


def test_the_readme_quotes_the_refusal():
    readme = " ".join((pathlib.Path(__file__).parents[2] / "README.md").read_text().split())
    assert inherited_refusal("index").replace(str(os.getpid()), "N") in readme


def test_one_child_refused_on_every_call_in_turn(location, held_parent, tmp_path):
    # A refusal leaves nothing held: the next call is refused as the first,
    # and the child's own Client works afterwards. The inherited Client's
    # settings still answer.
    client, index, name, _ = held_parent

    def child():
        refusals = {call: refusal_of(call, client, index, name)
                    for call in reversed(INHERITED_CALLS)}
        settings = [client.get_cpu_threads(), client.is_gpu_enabled()]
        return [refusals, own_client_works(location, tmp_path), settings]

    refusals, own, settings = in_child(child, timeout=REFUSAL_TIMEOUT)
    assert own == ["c4", 30]
    assert settings == [0, False]  # what the Client was made with
    for call, refusal in refusals.items():
        check_refusal(call, refusal)


def pool_call(call):
    return refusal_of(call, *POOL_STATE["objects"])


def test_fork_pool_workers_refused_beside_a_thread_inside_a_call(held_parent):
    client, index, name, _ = held_parent
    POOL_STATE["objects"] = (client, index, name)
    # Forked here, while held.
    results = fork_pool_map(pool_call, INHERITED_CALLS, REFUSAL_TIMEOUT, workers=3)
    for call, refusal in zip(INHERITED_CALLS, results):
        check_refusal(call, refusal)
