"""The README's Python snippets run as written, and its statements about
behaviour hold. The snippets: the RocksDB one in a fresh
HOME, the Redis and PostgreSQL ones against the servers of this test run
(only their addresses replaced), each followed by the Indexes snippet and
the Logging snippet, which work on whatever client came before."""
import contextlib
import os
import pathlib
import re
import shutil
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

import nivoradb_core as nv
from conftest import KEY, make_client, unique_name

README = pathlib.Path(__file__).resolve().parents[2] / "README.md"
REDIS_ADDRESS = "host:127.0.0.1,port:6379,db:0"
POSTGRES_DSN = "host=127.0.0.1 port=5432 user=postgres dbname=postgres"


def snippets():
    """The ```python blocks of the README, by the heading they stand under."""
    found, heading = {}, None
    for block in re.split(r"(?m)^(#+ .*)$", README.read_text()):
        if block.startswith("#"):
            heading = block.lstrip("# ").strip()
            continue
        for code in re.findall(r"```python\n(.*?)```", block, re.S):
            found.setdefault(heading, []).append(code)
    return found


def run(code, home):
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          env=dict(os.environ, HOME=str(home)), cwd=home, timeout=300)
    assert done.returncode == 0, done.stderr
    return done


def test_readme_has_one_snippet_per_backend():
    blocks = snippets()
    for heading in ("RocksDB (the embedded default)", "Redis", "PostgreSQL", "Indexes", "Logging"):
        assert heading in blocks
    assert REDIS_ADDRESS in blocks["Redis"][0]
    assert POSTGRES_DSN in blocks["PostgreSQL"][0]


@pytest.mark.parametrize("backend", ["rocksdb", "redis", "postgres"])
def test_readme_snippets_run(backend, tmp_path, request):
    blocks = snippets()
    if backend == "rocksdb":
        setup = blocks["RocksDB (the embedded default)"][0]
    elif backend == "redis":
        server = request.getfixturevalue("redis_server")
        setup = blocks["Redis"][0].replace(REDIS_ADDRESS, server.connection_string(db=5))
    else:
        server = request.getfixturevalue("postgres_server")
        setup = blocks["PostgreSQL"][0].replace(POSTGRES_DSN, server.connection_string())
    filters = "".join(f"index.query(np.ones(64, dtype=np.float32), filters={line})\n"
                      for line in blocks["Indexes"][1].splitlines() if line.strip())
    check = ("assert sorted(index.list_ids()) == ['b1', 'b3'], index.list_ids()\n"
             "index.delete_index()\n")
    run(setup + blocks["Indexes"][0] + filters + blocks["Logging"][0] + check, tmp_path)
    if backend == "rocksdb":
        assert (tmp_path / ".nivoradb" / "data" / "config").is_dir()
    assert "][INFO] " in (tmp_path / "nivora.log").read_text()  # the logger configured in Logging


# ---- statements of the README, each run --------------------------------------------
# Each check states a fragment of the README (it must be there, so a rewording
# that drops it fails here) and shows the behaviour it describes.

TEXT = " ".join(README.read_text().split())


def says(fragment):
    assert " ".join(fragment.split()) in TEXT, fragment


@pytest.fixture
def index():
    return make_client("threadsafememory").create_index(unique_name("readme"), KEY,
                                                        nv.IndexIVFFlat(4))


def test_there_is_no_update_metadata(index):
    assert "update_metadata" not in TEXT
    assert not hasattr(index, "update_metadata")


def test_ids_and_matrix_upsert_empties_contents_and_metadata(index):
    says("so an id upserted again that way keeps only its new vector: its contents and "
         "metadata become empty.")
    index.upsert([{"id": "a", "vector": [1.0] * 4, "contents": "text", "metadata": {"k": 1}}])
    index.upsert(["a"], np.full((1, 4), 2.0, dtype=np.float32))
    assert index.get(["a"]) == [{"id": "a", "vector": [2.0] * 4, "contents": b"",
                                 "metadata": {}}]


def test_positions_counted_until_a_training_counts_the_items():
    says("so between trainings the count never goes down. A training gives each item stored "
         "one position of the new lists: afterwards the count is that of `list_ids()` (when no "
         "other client wrote during the training).")
    index = make_client("threadsafememory").create_index(unique_name("count"), KEY,
                                                         nv.IndexIVFFlat(4))
    rng = np.random.default_rng(3)
    ids = [str(i) for i in range(10_500)]
    index.upsert(ids, rng.standard_normal((10_500, 4)).astype(np.float32))
    index.upsert(ids[:300], rng.standard_normal((300, 4)).astype(np.float32))
    assert index.get_num_vectors() == 10_800
    index.delete(ids[-200:])
    assert index.get_num_vectors() == 10_800
    index.train(n_lists=16, max_iters=5)
    assert index.is_trained()
    assert index.get_num_vectors() == len(index.list_ids()) == 10_300
    index.delete_index()


def test_get_gives_lists_and_bytes(index):
    says('`"vector"` as a list of floats, `"contents"` as `bytes` (also when it was '
         'upserted as `str`')
    index.upsert([{"id": "a", "vector": np.ones(4, dtype=np.float32), "contents": "héllo"}])
    item = index.get(["a"])[0]
    assert type(item["vector"]) is list and item["contents"] == "héllo".encode()


def test_type_names_of_filters(index):
    says('`$type` takes one of `"string"`, `"number"`, `"boolean"`, `"array"`, `"object"`; '
         'any other name is refused.')
    values = {"string": "x", "number": 1.5, "boolean": True, "array": [1], "object": {"a": 1}}
    index.upsert([{"id": name, "vector": [float(i)] * 4, "metadata": {"v": value}}
                  for i, (name, value) in enumerate(values.items())])
    for name in values:
        hits = index.query([0.0] * 4, filters={"v": {"$type": name}})
        assert [hit["id"] for hit in hits] == [name]
    with pytest.raises(ValueError, match="Unsupported type in \\$type operator"):
        index.query([0.0] * 4, filters={"v": {"$type": "integer"}})


def test_train_on_few_items_is_silent_at_the_default_level(python_run):
    says("At the default log level (ERROR) that WARNING is not shown: check "
         "`index.is_trained()` afterwards.")
    done = python_run("""
        import numpy as np
        import nivoradb_core as nv
        db = nv.DBConfig("memory")
        index = nv.Client("k", db, db, db).create_index("few", bytes(range(1, 33)), nv.IndexIVFFlat(4))
        index.upsert([str(i) for i in range(100)], np.ones((100, 4), dtype=np.float32))
        index.train()
        print("trained:", index.is_trained())
    """)
    assert done.returncode == 0, done.stderr
    assert done.stdout == "trained: False\n" and "WARNING" not in done.stderr


@pytest.mark.parametrize("bits", [8, 9])
def test_large_codebooks_are_named_before_training(python_run, bits):
    says("For `pq_bits` above 8, `train()` says so on standard error, whatever the log level, "
         "before it begins: \"Warning: IVFPQ training with pq_bits=16 learns 65536 codewords in "
         "each of 8 subspaces from 10000 vectors; its time grows with the codewords: roughly 256 "
         "times as long as with pq_bits=8 (256 codewords).\"")
    done = python_run(f"""
        import numpy as np
        import nivoradb_core as nv
        db = nv.DBConfig("memory")
        index = nv.Client("k", db, db, db).create_index("pq", bytes(range(1, 33)),
                                                        nv.IndexIVFPQ(8, 4, pq_bits={bits}))
        index.upsert([str(i) for i in range(10_000)],
                     np.random.default_rng(1).standard_normal((10_000, 8)).astype(np.float32))
        index.train(n_lists=16, max_iters=2)
        print("trained:", index.is_trained())
    """)
    assert done.returncode == 0, done.stderr
    assert done.stdout == "trained: True\n"
    warning = ("Warning: IVFPQ training with pq_bits=9 learns 512 codewords in each of 4 subspaces "
               "from 10000 vectors; its time grows with the codewords: roughly 2 times as long as "
               "with pq_bits=8 (256 codewords).\n")
    assert done.stderr == (warning if bits == 9 else "")


@pytest.mark.parametrize("store", ["threadsafememory", "rocksdb"])
def test_names_and_opening(store, tmp_path):
    says('refuse other names with `ValueError` ("Index name cannot be longer than 255 bytes.") '
         'on every store.')
    says("`load_index` of a name that no index has raises `RuntimeError` "
         "\"Index 'NAME' does not exist.\"")
    client = make_client(store, str(tmp_path / "db") if store == "rocksdb" else None)
    for call in (client.create_index, client.load_index):
        with pytest.raises(ValueError, match="^Index name cannot be longer than 255 bytes.$"):
            call("é" * 128, KEY)
    name = unique_name("readme")
    with pytest.raises(RuntimeError, match=f"^Index '{name}' does not exist.$"):
        client.load_index(name, KEY)
    client.create_index(name, KEY, nv.IndexIVFFlat(4))
    with pytest.raises(RuntimeError, match=f"^The index key does not open index '{name}'"):
        client.load_index(name, bytes(32 - i for i in range(32)))
    client.load_index(name, KEY).delete_index()


@contextlib.contextmanager
def held_at(point, call, tmp_path):
    """Runs call() on a thread of its own, held at test point `point` while
    the with-block runs, then lets it go on; yields the list that receives
    what call raised."""
    reached, release = tmp_path / f"reached-{point}", tmp_path / f"release-{point}"
    raised = []

    def run():
        try:
            call()
        except Exception as error:  # noqa: BLE001 - returned to the test
            raised.append(error)

    thread = threading.Thread(target=run)
    nv._core._testing.stop_at(point, str(release), str(reached))
    try:
        thread.start()
        deadline = time.monotonic() + 60
        while not reached.exists():
            assert time.monotonic() < deadline and thread.is_alive(), raised
            time.sleep(0.01)
        nv._core._testing.stop_at("")
        yield raised
    finally:
        nv._core._testing.stop_at("")
        release.touch()
        thread.join(timeout=120)
    assert not thread.is_alive()


def written_while_deleted(write, store, tmp_path):
    """What write(index) raised when another client deleted its index while
    it was being written: the writer is held where it has read the change
    record and not yet written, until the deletion is done."""
    name = unique_name("readme")
    folder = str(tmp_path / "db") if store == "rocksdb" else None
    index = make_client(store, folder).create_index(name, KEY, nv.IndexIVFFlat(4))
    index.upsert([{"id": "a", "vector": [1.0] * 4}])
    with held_at("change-writing", lambda: write(index), tmp_path) as raised:
        make_client(store, folder).load_index(name, KEY).delete_index()
    return name, raised


def test_a_creation_beside_a_running_deletion_raises_value_error(tmp_path):
    says("`create_index()` under any key raises `ValueError` (\"Index name <name> is being "
         "deleted by another client; ...\") until it is done")
    name = unique_name("readme")
    client = make_client("threadsafememory")
    client.create_index(name, KEY, nv.IndexIVFFlat(4)).upsert([{"id": "a", "vector": [1.0] * 4}])
    with held_at("index-delete-marked", lambda: client.load_index(name, KEY).delete_index(),
                 tmp_path) as raised:
        for key in (KEY, bytes(range(101, 133))):
            with pytest.raises(ValueError,
                               match=f"^Index name {name} is being deleted by another client;"):
                client.create_index(name, key, nv.IndexIVFFlat(4))
    assert raised == []
    assert name not in client.list_indexes()


EARLIER_INDEX = pathlib.Path(__file__).resolve().parents[1] / "api" / "data" / \
    "stored_before_mixed_lists"  # created by a release before store salts
EARLIER_KEY = bytes(0x40 + i for i in range(32))
OTHER_KEY = bytes(range(101, 133))


# A marker dated in whole seconds expires once more than the takeover time
# (here 1 s) passed in whole seconds: at most 2 s after it was dated.
PAST_ONE_SECOND_TAKEOVER = 2.5

@pytest.mark.parametrize("earlier", [True, False], ids=["earlier-index", "this-release-index"])
def test_a_creation_beside_a_deletion_past_the_name(earlier, tmp_path):
    says("Once the name is gone, a creation under any key goes ahead beside a running deletion, "
         "but for the deletion of an index that a release before store salts created (see "
         "\"Upgrading\"), whichever release deletes it: under that index's own key, "
         "`create_index()` raises \"is being deleted\" until the deletion is done, or, for one "
         "that stopped (its process killed) past its name, until its marker is more than 60 s "
         "old; under another key it goes ahead at once.")
    folder = tmp_path / "db"
    if earlier:
        shutil.copytree(EARLIER_INDEX, folder)
    client = make_client("rocksdb", str(folder))
    if earlier:
        name, key = "stored_before_mixed_lists", EARLIER_KEY
    else:
        name, key = unique_name("readme"), KEY
        client.create_index(name, key, nv.IndexIVFFlat(4)).upsert([{"id": "a", "vector": [1.0] * 4}])
    index = client.load_index(name, key)
    with held_at("index-delete-name-removed", index.delete_index, tmp_path) as raised:
        assert name not in client.list_indexes()
        if earlier:
            with pytest.raises(ValueError, match=f"^Index name {name} is being deleted by another "
                                                 "client;"):
                client.create_index(name, key, nv.IndexIVFFlat(4))
            client.create_index(name, OTHER_KEY, nv.IndexIVFFlat(4)).delete_index()
            # Held past the takeover time, it counts as stopped.
            nv._core._testing.set_deletion_takeover_seconds(1)
            try:
                time.sleep(PAST_ONE_SECOND_TAKEOVER)
                client.create_index(name, key, nv.IndexIVFFlat(4)).delete_index()
            finally:
                nv._core._testing.set_deletion_takeover_seconds(60)
        else:
            client.create_index(name, key, nv.IndexIVFFlat(4)).delete_index()
    assert raised == [] or "was taken over" in str(raised[0]), raised
    assert name not in client.list_indexes()


@pytest.mark.parametrize("call, raised, prefix", [
    (lambda index: index.upsert([{"id": "b", "vector": [2.0] * 4}]), ValueError, ""),
    (lambda index: index.delete(["a"]), RuntimeError, ""),
], ids=["upsert", "delete"])
@pytest.mark.parametrize("store", ["threadsafememory", "rocksdb"])
def test_a_write_that_meets_its_index_deleted(store, call, raised, prefix, tmp_path):
    says('fails ("Index <name> was deleted while this change was being written; the change '
         'was undone.": `upsert` raises it as `ValueError`, as it raises every error of the '
         'index and its stores, and `delete` as `RuntimeError`; `upsert`\'s message often starts '
         'with the step that met the deletion, as its store errors do: "Error updating metadata: '
         'Index <name> was deleted ..." while it updates the filter summaries of items with '
         'metadata, "Error ingesting: Index <name> was deleted ..." while it stores the items, '
         'and no prefix when it meets it elsewhere)')
    name, errors = written_while_deleted(call, store, tmp_path)
    assert len(errors) == 1 and type(errors[0]) is raised, errors
    assert str(errors[0]) == (f"{prefix}Index {name} was deleted while this change was being "
                              "written; the change was undone.")


@pytest.mark.parametrize("store", ["threadsafememory", "rocksdb"])
def test_a_creation_taken_over_while_writing_its_change_record(store, tmp_path):
    says("One held up while it was writing its index's change record raises, for the same "
         "cause, \"Index <name> was deleted while this change was being written; the change was "
         "undone.\" (`ValueError`, as `create_index` raises every error of the index and its "
         "stores).")
    name = unique_name("readme")
    client = make_client(store, str(tmp_path / "db") if store == "rocksdb" else None)
    nv._core._testing.set_deletion_takeover_seconds(1)
    try:
        with held_at("change-writing", lambda: client.create_index(name, KEY, nv.IndexIVFFlat(4)),
                     tmp_path) as raised:
            time.sleep(PAST_ONE_SECOND_TAKEOVER)  # the held creation's marker expires
            client.create_index(name, bytes(range(101, 133)), nv.IndexIVFFlat(4))
    finally:
        nv._core._testing.set_deletion_takeover_seconds(60)
    assert len(raised) == 1 and type(raised[0]) is ValueError, raised
    assert str(raised[0]) == (f"Index {name} was deleted while this change was being written; "
                              "the change was undone.")
    client.load_index(name, bytes(range(101, 133))).delete_index()


def test_a_memory_config_location_lists_no_index():
    says("`list_indexes()` of a client whose `config_location` it is returns `[]`, even right "
         "after that client's own `create_index()`")
    shared = make_client("threadsafememory").create_index(unique_name("shared"), KEY,
                                                          nv.IndexIVFFlat(4))
    client = make_client("memory")
    client.create_index(unique_name("readme"), KEY, nv.IndexIVFFlat(4))
    assert client.list_indexes() == []  # nor the process-wide store's names
    shared.delete_index()


@pytest.mark.parametrize("timeout", ["2.5", "0", "86401", "1s"])
def test_a_redis_timeout_is_whole_seconds(timeout):
    says("| `timeout` | whole seconds to wait for each reply, from 1 to 86400; default 30 "
         "(`timeout:2.5` is refused with `ValueError`) |")
    # Refused before any connection is tried: no server is needed.
    db = nv.DBConfig("redis", table_name="t", connection_string=f"host:127.0.0.1,port:1,db:0,"
                                                                 f"timeout:{timeout}")
    with pytest.raises(ValueError, match=f"timeout must be a whole number of seconds from 1 to "
                                         f"86400, not '{re.escape(timeout)}'"):
        nv.Client("test", db, db, db)


@pytest.mark.parametrize("shape, batch, error, message", [
    ((1, 1, 4), False, ValueError, "query_numpy with batch=False needs a 1D array or a 2D array "
                                   "with one row."),
    ((1, 1, 1, 4), False, ValueError, "query_numpy with batch=False needs a 1D array or a 2D "
                                      "array with one row."),
    ((2, 4), False, ValueError, "query_numpy with batch=False needs a 1D array or a 2D array "
                                "with one row."),
    ((1, 1, 4), True, ValueError, "query_numpy with batch=True needs a 2D array"),
    ((), False, TypeError, "query_vectors must be a C-contiguous float32 NumPy array, not a 0-d "
                           "array"),
], ids=["3-d", "4-d", "rows-without-batch", "3-d-batch", "0-d"])
def test_query_numpy_refuses_shapes(index, shape, batch, error, message):
    says("so are those given to `query_numpy`, which also needs them C-contiguous and not of 0 "
         "dimensions (`TypeError` naming the dtype or layout it got")
    says("and of 1 dimension or 2 (one row, or several with `batch=True`): an array of 3 or more "
         "dimensions, or of several rows without `batch=True`, is refused with `ValueError` "
         "(\"query_numpy with batch=False needs a 1D array or a 2D array with one row.\").")
    index.upsert(["1"], np.ones((1, 4), np.float32))
    with pytest.raises(error) as raised:
        index.query_numpy(np.ones(shape, np.float32), batch=batch)
    assert type(raised.value) is error and str(raised.value).startswith(message)


def test_working_dir_is_left_alone(tmp_path):
    says("`nivora.set_working_dir(path)` records a folder for the clients created after it; "
         "this build reads and writes nothing there")
    working = tmp_path / "working"
    working.mkdir()
    nv.set_working_dir(str(working))
    try:
        client = make_client("rocksdb", str(tmp_path / "db"))
        index = client.create_index(unique_name(), KEY, nv.IndexIVFFlat(4))
        index.upsert([{"id": "a", "vector": [1.0] * 4}])
        index.delete_index()
    finally:
        nv.set_working_dir("")
    assert list(working.iterdir()) == []


def test_text_in_through_the_embedding_model(embedding_module):
    says('items upserted with `"contents"` text and no `"vector"` are embedded with it, and '
         '`query(query_contents="text")` embeds the query.')
    index = make_client("memory").create_index(unique_name(), KEY, embedding_model="tiny")
    index.upsert([{"id": "a", "contents": "first"}, {"id": "b", "contents": "second"}])
    assert index.dimension == 8
    assert index.query(query_contents="second", top_k=1)[0]["id"] == "b"


def test_module_and_dbconfig_say_what_they_are():
    assert nv.__doc__.startswith("Encrypted vector-database client")
    assert "location (str)" in nv.DBConfig.__doc__


def test_ca_path_needs_a_rehashed_folder(redis_tls_server, tmp_path):
    says("folder of CA certificates prepared by `openssl rehash` (a plain folder of "
         "certificates fails with \"certificate verify failed\")")
    folder = tmp_path / "cas"
    folder.mkdir()
    (folder / "ca.pem").write_bytes(pathlib.Path(redis_tls_server.certs["ca"]).read_bytes())
    text = f"host:127.0.0.1,port:{redis_tls_server.port},db:0,ssl:true,ca_path:{folder}"
    db = nv.DBConfig("redis", table_name=unique_name("ca"), connection_string=text)
    with pytest.raises(RuntimeError, match="certificate verify failed"):
        nv.Client("test", db, db, db)
    subprocess.run(["openssl", "rehash", str(folder)], check=True, timeout=30)
    assert nv.Client("test", db, db, db).list_indexes() == []


def test_closed_connection_is_opened_again_before_the_next_operation(redis_server):
    says("checks whether the server has closed its connection (a restart, an idle timeout, a "
         "killed client) and if so connects again first: that operation succeeds.")
    db = nv.DBConfig("redis", table_name=unique_name("kill"),
                     connection_string=redis_server.connection_string(db=6))
    index = nv.Client("test", db, db, db).create_index(unique_name(), KEY, nv.IndexIVFFlat(4))
    index.upsert([{"id": "a", "vector": [1.0] * 4}])
    subprocess.run(["redis-cli", "-p", str(redis_server.port), "CLIENT", "KILL", "TYPE",
                    "normal"], check=True, capture_output=True, timeout=30)
    index.upsert([{"id": "b", "vector": [2.0] * 4}])
    assert sorted(index.list_ids()) == ["a", "b"]
    index.delete_index()


def test_rocksdb_folder_of_another_process(tmp_path):
    says("a second process fails with `RuntimeError` \"Failed to open RocksDB: another "
         "process (pid N) has the folder '...' open; a folder serves one process at a time\".")
    folder = str(tmp_path / "db")
    holder = subprocess.Popen(
        [sys.executable, "-c", f"import sys, nivoradb_core as nv\n"
         f"db = nv.DBConfig('rocksdb', connection_string={folder!r})\n"
         f"c = nv.Client('t', db, db, db)\nprint('ready', flush=True)\nsys.stdin.readline()\n"],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline().strip() == "ready"
        db = nv.DBConfig("rocksdb", connection_string=folder)
        with pytest.raises(RuntimeError, match=re.escape(
                f"Failed to open RocksDB: another process (pid {holder.pid}) has the folder")):
            nv.Client("test", db, db, db)
    finally:
        holder.communicate("\n", timeout=60)


def test_probes_are_chosen_per_call_and_greedy_widens_only_batches(trained):
    says("Without `n_probes`, each call chooses one number of lists to probe for all its "
         "queries, from the batch as a whole: a row's results can differ between a batch and "
         "a query of that row alone. `greedy=True` lets each query of a batch probe up to twice "
         "that number, taken among the lists the other queries of the batch probe; for a single "
         "query it changes nothing.")
    index, vectors = trained
    rows = vectors[::200] + np.float32(0.3)  # between the clusters: lists matter
    alone = [index.query(row, top_k=10) for row in rows]
    assert all(index.query(row, top_k=10, greedy=True) == hits for row, hits in zip(rows, alone))
    greedy_batch = index.query(rows, top_k=10, greedy=True)
    assert any(hits != one for hits, one in zip(greedy_batch, alone))


ABSENT = {"id": "absent", "vector": [1.0, 0.0, 0.0, 0.0], "metadata": {"other": 1}}
NULL = {"id": "null", "vector": [1.0, 0.0, 0.0, 0.0], "metadata": {"f": None}}
PRESENT = {"id": "present", "vector": [1.0, 0.0, 0.0, 0.0], "metadata": {"f": "sf"}}


@pytest.mark.parametrize("condition, matches", [
    ({"f": "x"}, False), ({"f": {"$eq": "x"}}, False), ({"f": {"$ne": "x"}}, False),
    ({"f": {"$gt": 1}}, False), ({"f": {"$gte": 1}}, False), ({"f": {"$lt": 1}}, False),
    ({"f": {"$lte": 1}}, False), ({"f": {"$in": ["x", None]}}, False),
    ({"f": {"$regex": ""}}, False), ({"f": {"$type": "string"}}, False),
    ({"f": {"$nin": ["x"]}}, True), ({"f": {"$exists": False}}, True),
    ({"f": {"$exists": True}}, False), ({"$not": {"f": "x"}}, True), ({"$nor": [{"f": "x"}]}, True),
    ({"$and": [{"f": {"$type": "string", "$nin": [1]}}]}, True),
    ({"$and": [{"f": {"$exists": False, "$nin": [1]}}]}, False),
])
def test_what_a_clause_does_with_an_absent_or_null_field(index, condition, matches):
    says("A field is absent when the item's metadata lacks it or holds `null` there")
    says("on an absent field it is judged by its first operator in byte order alone: it matches "
         "only when that is `$nin`")
    index.upsert([ABSENT, NULL, PRESENT])
    found = {hit["id"] for hit in index.query([1.0, 0.0, 0.0, 0.0], filters=condition)}
    assert found - {"present"} == ({"absent", "null"} if matches else set())


@pytest.mark.parametrize("condition", [
    {"f": None}, {"f": {"$eq": None}}, {"f": {"$ne": None}},
    {"f": {"$type": "string", "$nin": [1]}},
])
def test_null_and_several_operators_at_the_top_are_refused(index, condition):
    says('no filter selects `null`: `{"n": None}` and `$eq`/`$ne` of `None` are refused')
    says("is refused at the top level (\"A single field can only have one condition\") but "
         "taken inside `$and`")
    index.upsert([PRESENT])
    with pytest.raises(ValueError):
        index.query([1.0, 0.0, 0.0, 0.0], filters=condition)


def test_include_names_what_to_fill(index):
    says('`query` fills `"metadata"` only when it is named (an empty dict otherwise) and '
         'returns distances whether or not `"distance"` is named. Other names are ignored '
         '(`get(ids, include=["vectors"])` returns only the ids), and a `str` instead of a list '
         'is refused (`TypeError`).')
    index.upsert([PRESENT])
    assert index.get(["present"], include=["vectors"]) == [{"id": "present"}]
    hit, = index.query([1.0, 0.0, 0.0, 0.0], include=[])
    assert hit == {"id": "present", "distance": 0.0, "metadata": {}}
    with pytest.raises(TypeError):
        index.get(["present"], include="vector")
    with pytest.raises(TypeError):
        index.query([1.0, 0.0, 0.0, 0.0], include="metadata")


@pytest.mark.parametrize("array", [
    np.array([1, 2, 3, 4], dtype=np.int64), np.array([1, 2, 3, 4], dtype=np.float64),
    np.array([1, 2, 3, 4], dtype=">f4"),
], ids=["int64", "float64", "big-endian"])
def test_which_numpy_forms_convert(index, array):
    says("A NumPy `\"vector\"` of an item dict may be of any numeric type and byte order "
         "(float64, int64, big-endian arrays are converted to float32).")
    says("The matrix of the `(ids, matrix)` form and NumPy arrays given to `query` must be "
         "native float32, and are refused otherwise")
    index.upsert([{"id": "a", "vector": array}])
    assert index.get(["a"], include=["vector"])[0]["vector"] == [1.0, 2.0, 3.0, 4.0]
    with pytest.raises(ValueError, match="^vectors must be float32.$"):
        index.upsert(["b"], array.reshape(1, 4))
    with pytest.raises(ValueError, match="^query_vector must be float32, not "):
        index.query(array)
    with pytest.raises(TypeError):
        index.query_numpy(array)
    assert index.list_ids() == ["a"]


def test_get_returns_the_stored_ids_in_the_order_asked(index):
    says("`get` returns a dict per stored id, in the order the ids are asked (an id asked twice "
         "comes twice); an id not stored gets none, so the list is shorter than the ids by the "
         "ones missing.")
    index.upsert([{"id": i, "vector": [1.0] * 4} for i in "ab"])
    assert index.get(["b", "missing", "a", "b"], include=[]) == [{"id": "b"}, {"id": "a"},
                                                                  {"id": "b"}]
    assert index.get(["missing"]) == []


@pytest.mark.parametrize("ids, stored", [
    (np.array([b"ok"]), "b'ok'"), ([b"ok"], "ok"),
    (np.array([1.5]), "1.5"), (np.array([7], dtype=np.int16), "7"),
    (np.array([0.1], np.float32), "0.10000000149011612"),
    (np.array([0.1], np.float16), "0.0999755859375"),
], ids=["bytes-array", "bytes-list", "float-array", "int-array", "float32-array",
        "float16-array"])
def test_array_ids_are_the_text_of_each_element(index, ids, stored):
    says("an array of integers gives their decimal text, an array of any other dtype the "
         "`str()` of each element of its `tolist()`, a Python object. So `np.array([b\"ok\"])` "
         "stores the id `\"b'ok'\"` where the list `[b\"ok\"]` stores `\"ok\"`, `np.array([1.5])` "
         "stores `\"1.5\"` where the list `[1.5]` is refused, and a float32 or float16 array "
         "gives the text of each value as a Python `float`, in full: "
         "`np.array([0.1], np.float32)` stores `\"0.10000000149011612\"`, not the `\"0.1\"` "
         "NumPy prints.")
    assert str(np.array([0.1], np.float32)[0]) == "0.1"
    index.upsert(ids, np.ones((1, 4), dtype=np.float32))
    assert index.list_ids() == [stored]
    with pytest.raises(ValueError, match=r"^ids\[0\] must be str, bytes or bytearray, not float$"):
        index.upsert([1.5], np.ones((1, 4), dtype=np.float32))


def test_logical_operators_given_an_object_take_its_values(index):
    says('Given an object instead of a list, `$and`, `$or` and `$nor` read it first as a filter '
         'of its own, in which a member whose value holds no `$` name is an equality')
    says('Such a clause matches no item (these three match nothing, and `{"$nor": {"f": 1}}` '
         'every item), and raises `ValueError` on an item whose metadata has a field of that '
         'name: "Unsupported operator: f for field: $eq" for the first, and for the others '
         'where that field holds the value (1 or 0): "Invalid filter: the operands of $and, '
         '$or, $nor and $not must be filter objects.". `{"$and": {}}` and `{"$nor": {}}` match '
         'every item, `{"$or": {}}` none.')
    index.upsert([ABSENT, PRESENT, {"id": "one", "vector": [1.0, 0, 0, 0], "metadata": {"f": 1}}])
    found = lambda f: sorted(h["id"] for h in index.query([1.0, 0.0, 0.0, 0.0], filters=f))
    every = ["absent", "one", "present"]
    assert found({"$and": {}}) == found({"$nor": {}}) == every
    assert found({"$or": {}}) == []
    # The values are filters: a logical clause there works as in a list.
    assert found({"$or": {"any name": {"$and": [{"f": 1}]}}}) == ["one"]
    # Any other value is a clause on a field named by an operator.
    first, equal, greater = {"$and": {"x": {"f": 1}}}, {"$or": {"f": 1}}, {"$or": {"f": {"$gt": 0}}}
    for condition in (first, equal, greater, {"$and": {"f": 1}}):
        assert found(condition) == [], condition
    assert found({"$nor": {"f": 1}}) == every
    for condition, field, value, message in [
            (first, "$eq", 2, "Unsupported operator: f for field: $eq"),
            (equal, "$eq", 1, "Invalid filter: the operands of $and, $or, $nor and $not must be "
                              "filter objects."),
            (greater, "$gt", 0, "Invalid filter: the operands of $and, $or, $nor and $not must "
                                "be filter objects.")]:
        index.upsert([{"id": "odd", "vector": [1.0, 0, 0, 0], "metadata": {field: value}}])
        with pytest.raises(ValueError) as raised:
            found(condition)
        assert str(raised.value) == message
        index.delete(["odd"])


@pytest.mark.parametrize("condition, error, message", [
    ({"f": {"$type": "integer"}}, ValueError, "Unsupported type in $type operator: integer for "
                                              "field: f"),
    ({"$and": [{"f": {"$regex": "("}}]}, ValueError, "Invalid regex pattern: (\nError: "),
    ({"f": {"$regex": "a" * 1025}}, ValueError, "Invalid regex pattern: " + "a" * 1025),
    ({"$or": [{"f": {"$foo": 1}}]}, ValueError, "Unsupported operator: $foo for field: f"),
    ({"f": {"$regex": 5}}, RuntimeError, "[json.exception.type_error.302] type must be string, "
                                         "but is number (the operand of $regex for field: f)"),
    ({"f": {"$type": 5}}, RuntimeError, "[json.exception.type_error.302] type must be string, "
                                        "but is number (the operand of $type for field: f)"),
    ({"$nor": [{"f": {"$exists": 1}}]}, RuntimeError, "[json.exception.type_error.302] type "
     "must be boolean, but is number (the operand of $exists for field: f)"),
], ids=["type-name", "regex-malformed", "regex-oversized", "nested-operator", "regex-number",
        "type-number", "exists-number"])
def test_filter_operands_are_examined_where_an_item_has_the_field(index, condition, error,
                                                                  message):
    says("So an unknown operator inside them, a wrong `$type` name, a `$type` operand that is "
         "not a string and an `$exists` operand that is not a boolean raise nothing until an "
         "item the query reads has that field (an item without it is judged as the table above "
         "says); a malformed or oversized `$regex` pattern and a `$regex` operand that is not a "
         "string raise nothing until an item the query reads holds a string in that field (a "
         "`$regex` clause does not match a number, list or object, and does not look at its "
         "operand there). From then on the query raises `ValueError`")
    says("A filter's nested clauses and its operands are examined only where an item is judged "
         "and has the field (a string in it, for `$regex`; see \"Filters\")")
    index.upsert([ABSENT])
    # Judged as a clause on an absent field: only the negation holds.
    hits = index.query([1.0, 0.0, 0.0, 0.0], filters=condition)
    assert [hit["id"] for hit in hits] == (["absent"] if "$nor" in condition else [])
    if "$regex" in str(condition):
        # A number, a list or an object in the field: a $regex clause does
        # not match it and raises nothing.
        for value in (5, ["x"], {"x": "y"}):
            index.upsert([{"id": "other", "vector": [1.0, 0.0, 0.0, 0.0], "metadata": {"f": value}}])
            hits = index.query([1.0, 0.0, 0.0, 0.0], filters=condition)
            assert [hit["id"] for hit in hits] == []
    index.upsert([PRESENT])
    with pytest.raises(error) as raised:
        index.query([1.0, 0.0, 0.0, 0.0], filters=condition)
    assert type(raised.value) is error and str(raised.value).startswith(message)


PROSE = " ".join(pathlib.Path("/usr/share/common-licenses/GPL-3").read_text().split()) \
    if pathlib.Path("/usr/share/common-licenses/GPL-3").exists() else None


def prose_items(count):
    """count items whose field "text" holds 1.7 KB slices of the GPL-3 text:
    a "war" in every "software", no "peace"."""
    slices = [(i * 7919) % (len(PROSE) - 1700) for i in range(count)]
    return [{"id": str(i), "vector": [1.0, 0.0, 0.0, 0.0], "metadata": {"text": PROSE[s:s + 1700]}}
            for i, s in enumerate(slices)]


@pytest.mark.skipif(PROSE is None, reason="the GPL-3 text of Debian's base-files is not here")
def test_a_bounded_repeat_costs_more_with_its_bound_and_the_text():
    says("`war.{0,300}peace` passed over 2,400 items and was refused over 2,500 (4.2 MB of text) "
         "and over any more; `war.{0,100}peace` passed over 50,000 items (85 MB)")
    says("`peace`, `war.*peace` and `\\b[A-Z][a-z]+ing\\b` passed over 50,000")
    client = make_client("threadsafememory")
    index = client.create_index(unique_name("regex"), KEY, nv.IndexIVFFlat(4))
    query = lambda pattern: index.query([1.0, 0.0, 0.0, 0.0], top_k=10,
                                        filters={"text": {"$regex": pattern}})
    index.upsert(prose_items(2500))
    with pytest.raises(ValueError, match=r"^\$regex pattern 'war\.\{0,300\}peace' needs more work"):
        query("war.{0,300}peace")
    index.delete([str(i) for i in range(2400, 2500)])
    assert query("war.{0,300}peace") == []
    index.upsert(prose_items(50_000))
    with pytest.raises(ValueError, match="needs more work"):
        query("war.{0,300}peace")
    for pattern in ("war.{0,100}peace", "peace", "war.*peace"):
        assert query(pattern) == [], pattern
    assert query(r"\b[A-Z][a-z]+ing\b") != []
    index.delete_index()


def test_counts_past_64_bits_are_refused_naming_the_argument(index):
    says("A count past the 64-bit range is refused as a negative one is, naming the argument "
         "(`top_k` above 4,294,967,295 as such).")
    for call, error, message in [
            (lambda: index.train(max_iters=2**64), TypeError,
             "max_iters must be a non-negative integer, not 18446744073709551616"),
            (lambda: index.train(max_iters=-1), TypeError,
             "max_iters must be a non-negative integer, not -1"),
            (lambda: index.query([1.0] * 4, top_k=2**64), ValueError,
             "top_k must be an integer from 0 to 4294967295, not 18446744073709551616"),
            (lambda: index.query_numpy(np.ones(4, dtype=np.float32), top_k=2**32), ValueError,
             "top_k must be an integer from 0 to 4294967295, not 4294967296")]:
        with pytest.raises(error) as raised:
            call()
        assert str(raised.value).startswith(message)


def test_rocksdb_info_logs_name_the_processes_that_opened_the_folder(tmp_path):
    says("the store's own info logs (`LOG` and `LOG.old.*`, the last three kept in every store "
         "folder) begin each opening of the folder with lines that carry the time and the id of "
         "the thread that opened it, which is the pid of the process when its main thread did")
    folder = tmp_path / "db"
    opened = []
    for _ in range(4):
        done = subprocess.run(
            [sys.executable, "-c", "import os, nivoradb_core as nv\n"
             f"db = nv.DBConfig('rocksdb', connection_string={str(folder)!r})\n"
             "nv.Client('t', db, db, db)\nprint(os.getpid())\n"],
            capture_output=True, text=True, timeout=120)
        assert done.returncode == 0, done.stderr
        opened.append(int(done.stdout))
    for store in ("index", "config", "contents", "vectors", "metadata", "id"):
        logs = sorted((folder / store).glob("LOG*"))
        first_lines = [log.read_text().splitlines()[0] for log in logs]
        assert len(logs) == 3, logs
        found = {int(re.match(r"^\S+ (\d+) RocksDB version:", line).group(1))
                 for line in first_lines}
        assert found == set(opened[1:]), (store, first_lines)
