"""delete_index leaves nothing behind, whatever went before it (trainings,
writes into lists a training replaced, a training killed before it
collected) and whatever comes after it (a write that finds the index
gone); and a deletion killed at any point is finished by the next
delete_index of the name or by its next create_index.

Rows are counted in the stores themselves: every key of a Redis server of
this module's own, every row of the PostgreSQL tables of the test."""
import signal
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import nivoradb_core as nv
from conftest import KEY, unique_name
from test_change_log import rows_left, store_config
from test_training_safety import (CONFIGS, DIM, child_code, fill_index, kill_at, run_child,
                                  wait_for_line)


@pytest.fixture(scope="module")
def own_redis():
    """A redis-server of this module's own: its key count is the test's."""
    from servers import RedisServer
    server = RedisServer()
    yield server
    server.stop()


def redis_cli(server, *args):
    done = subprocess.run(["redis-cli", "-p", str(server.port), *args], capture_output=True,
                          text=True, timeout=30, check=True)
    return done.stdout.strip()


@pytest.fixture(params=["redis", "postgres"])
def store(request):
    """(DBConfig arguments of the index, config and items locations, a count
    of every row or key they hold)"""
    if request.param == "redis":
        server = request.getfixturevalue("own_redis")
        redis_cli(server, "FLUSHALL")
        db = [{"location": "redis", "connection_string": server.connection_string(),
               "table_name": f"t{kind}"} for kind in range(3)]
        return db, lambda: int(redis_cli(server, "DBSIZE"))
    db, server = store_config("postgres", request)
    return db, lambda: rows_left(server, db)


def client_of(db):
    return nv.Client("test", *[nv.DBConfig(**d) for d in db])


def trained_index(client, name):
    """An IVFFlat index of 10,000 items (metadata {"k": i}), trained once."""
    index, _ = fill_index(client, name)
    index.train(n_lists=16, max_iters=3)
    return index


LATE_UPSERT = """
index.upsert([{"id": i, "vector": np.full(DIM, 9, np.float32), "metadata": {"tag": "late"}}
              for i in ids])
"""


class HeldWriter:
    """A child process whose write of `ids` (by default an upsert with
    metadata {"tag": "late"}; `write` is code using `index` and `ids`)
    holds at `point`: right before it writes, after its handle read the
    record, or once written, before it is logged; `go` lets it go on, and
    returns what the write then said."""

    def __init__(self, db, name, tmp_path, point="change-writing", ids=("late",),
                 write=LATE_UPSERT):
        self.release = str(tmp_path / f"release-{unique_name()}")
        self.child = subprocess.Popen([sys.executable, "-c", child_code(db, f"""
            index = client.load_index({name!r}, KEY)
            ids = {list(ids)!r}
            nv._core._testing.stop_at({point!r}, {self.release!r})
            try:
{textwrap.indent(textwrap.dedent(write).strip(), " " * 16)}
                print("written", flush=True)
            except Exception as e:
                print("failed:", e, flush=True)
        """)], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            wait_for_line(self.child.stderr, f"stopped at {point}", self.child)
        except BaseException:
            self.child.kill()
            raise

    def go(self):
        open(self.release, "w").close()
        out, err = self.child.communicate(timeout=120)
        assert self.child.returncode == 0, err[-3000:]
        return out.decode().strip()


def prepared(client, name, trained):
    """An index whose first write of an upsert is to its counters and rows
    (untrained) or to its filter summaries (trained)."""
    if trained:
        return trained_index(client, name)
    index, _ = fill_index(client, name)
    return index


@pytest.mark.parametrize("trained", [False, True], ids=["counters", "summaries"])
@pytest.mark.parametrize("meanwhile", ["training", "deletion"])
def test_a_write_overtaken_by_a_training_or_a_deletion_leaves_no_row_behind(
        store, meanwhile, trained, tmp_path):
    # After a training the writer writes into lists already collected
    # (generation 0's, under the index's own id, or a later generation's)
    # and again into the new ones; after a deletion it undoes its write.
    db, rows = store
    client = client_of(db)
    name = unique_name()
    index = prepared(client, name, trained)
    writer = HeldWriter(db, name, tmp_path)
    if meanwhile == "training":
        index.train(n_lists=16, max_iters=3)
        assert writer.go() == "written"
        assert "late" in client.load_index(name, KEY).list_ids()
        client.load_index(name, KEY).delete_index()
    else:
        index.delete_index()
        # The held writer may still store: its lease stays, and the
        # deletion's marker for what it stores.
        assert rows() == 2
        assert (f"Index {name} was deleted while this change was being written; the change was "
                "undone.") in writer.go()
    assert rows() == 0


@pytest.mark.parametrize("point", ["change-writing", "change-written"])
def test_an_upsert_straddling_a_deletion_and_a_creation_of_its_name_fails_whole(
        store, point, tmp_path, takeover_at_once):
    # A process upserts 8,000 items (one of them "shared") in one call while
    # another deletes the index and creates the name again under the same
    # key, and writes "shared" and "x" there. The upsert can neither have
    # come before the deletion nor be whole in the new index: it fails, and
    # leaves nothing, neither in the new index nor in the stores. (The
    # deletion and the creation count the writer's lease expired at once:
    # they go ahead beside it.)
    db, rows = store
    client = client_of(db)
    name = unique_name()
    fill_index(client, name)
    ids = ["shared"] + [f"late-{i}" for i in range(7_999)]
    writer = HeldWriter(db, name, tmp_path, point, ids)
    client.load_index(name, KEY).delete_index()
    successor = client.create_index(name, KEY, CONFIGS["IVFFlat"]())
    vectors = np.arange(2 * DIM, dtype=np.float32).reshape(2, DIM)
    successor.upsert([{"id": "shared", "vector": vectors[0], "metadata": {"tag": "new"}},
                      {"id": "x", "vector": vectors[1], "metadata": {"tag": "new"}}])
    assert writer.go() == ("failed: Index " + name + " was deleted while this change was being "
                           "written; the change was undone.")
    index = client_of(db).load_index(name, KEY)
    assert sorted(index.list_ids()) == ["shared", "x"]
    got = index.get(["shared", "x", "late-0"])
    assert [item["id"] for item in got] == ["shared", "x"]
    assert all(item["metadata"] == {"tag": "new"} for item in got)
    assert np.array_equal(got[0]["vector"], vectors[0])
    assert sorted(r["id"] for r in index.query(vectors[0], top_k=10)) == ["shared", "x"]
    index.delete_index()
    assert rows() == 0


def test_a_training_overtaken_by_a_deletion_leaves_no_row_behind(store, tmp_path):
    # The trainer writes its new lists on after the deletion removed them.
    db, rows = store
    client = client_of(db)
    name = unique_name()
    index, _ = fill_index(client, name)
    release = str(tmp_path / "release")
    out = deleted_while_held(db, name, "list-tokens-written", release, f"""
        index = client.load_index({name!r}, KEY)
        nv._core._testing.stop_at("list-tokens-written", {release!r})
        try:
            index.train(n_lists=16, max_iters=3)
            print("trained", flush=True)
        except Exception as e:
            print("failed:", e, flush=True)
    """)
    assert out.startswith("failed:")
    assert rows() == 0


def deleted_while_held(db, name, point, release, code):
    """What a child running `code` printed when index `name` was deleted
    while the child was held at `point` (until `release` exists)."""
    child = subprocess.Popen([sys.executable, "-c", child_code(db, code)],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        wait_for_line(child.stderr, f"stopped at {point}", child)
        client_of(db).load_index(name, KEY).delete_index()
        open(release, "w").close()
        out, err = child.communicate(timeout=120)
    finally:
        if child.poll() is None:
            child.kill()
    assert child.returncode == 0, err[-3000:]
    return out.decode().strip()


# A training held at `point` in a child, in a thread of its own. A round
# holds the writes back only when there is a write to take in: before the
# hold, the child writes an item while the training waits at
# "training-state-stored", and only then moves the stop on.
HELD_TRAINING = """
import os
import threading
import time

index = client.load_index(NAME, KEY)
said = []

def train():
    try:
        index.train(n_lists=16, max_iters=3)
        said.append(f"trained: {index.is_trained()}")
    except Exception as e:
        said.append(f"failed: {type(e).__name__}: {e}")

stop_at = nv._core._testing.stop_at
if POINT == "training-holding-writes":
    stop_at("training-state-stored", STORED + ".release", STORED)
    trainer = threading.Thread(target=train)
    trainer.start()
    deadline = time.monotonic() + 60
    while not os.path.exists(STORED):
        assert time.monotonic() < deadline and trainer.is_alive(), said
        time.sleep(0.01)
    client.load_index(NAME, KEY).upsert([{"id": "late", "vector": np.ones(DIM, np.float32)}])
    stop_at(POINT, RELEASE)
    open(STORED + ".release", "w").close()
else:
    stop_at(POINT, RELEASE)
    trainer = threading.Thread(target=train)
    trainer.start()
trainer.join(timeout=120)
print(said[0] if said else "still training", flush=True)
"""


@pytest.mark.parametrize("point", ["training-claimed", "training-holding-writes"])
def test_a_training_whose_index_is_deleted_says_so(store, point, tmp_path):
    # Held where it has claimed its generation, or where it holds the other
    # clients' writes back for its commit; the index is deleted meanwhile. It
    # neither returns as if all was well nor blames another training.
    db, rows = store
    client = client_of(db)
    name = unique_name()
    fill_index(client, name)
    release = str(tmp_path / "release")
    body = (HELD_TRAINING.replace("NAME", repr(name)).replace("POINT", repr(point))
            .replace("RELEASE", repr(release)).replace("STORED", repr(str(tmp_path / "stored"))))
    out = deleted_while_held(db, name, point, release, body)
    assert out == (f"failed: RuntimeError: Index {name} was deleted or replaced "
                   "by another client; load it again.")
    assert rows() == 0


def test_a_training_killed_before_it_collected_is_deleted_whole(store, takeover_at_once):
    # The replaced lists are generation 0's, under the index's own id. (The
    # killed training's lease counts as expired at once: the deletion
    # removes it and keeps no marker for it.)
    db, rows = store
    client = client_of(db)
    name = unique_name()
    fill_index(client, name)
    kill_at(db, "training-committed", f"""
        client.load_index({name!r}, KEY).train(n_lists=16, max_iters=3)
    """)
    index = client.load_index(name, KEY)
    assert index.is_trained() and index.get_num_vectors() == 10_000
    index.delete_index()
    assert rows() == 0


# A deletion's steps in order: the name goes at the third.
DELETION_POINTS = ["index-delete-begun", "index-delete-marked", "index-delete-name-removed",
                   "index-delete-lists-removed", "index-delete-items-removed"]
OTHER_KEY = bytes(range(101, 133))


@pytest.fixture
def takeover_at_once():
    """A stopped deletion is taken over at once, not after 60 s without progress."""
    nv._core._testing.set_deletion_takeover_seconds(0)
    yield
    nv._core._testing.set_deletion_takeover_seconds(60)


@pytest.mark.parametrize("finisher", ["delete_index", "create_index", "create_index_other_key"])
@pytest.mark.parametrize("point", DELETION_POINTS)
def test_a_deletion_killed_on_the_way_is_finished_by_the_next(store, point, finisher,
                                                              takeover_at_once):
    db, rows = store
    client = client_of(db)
    name = unique_name()
    trained_index(client, name)
    stale = client.load_index(name, KEY)  # opened before the deletion
    kill_at(db, point, f"""
        client.load_index({name!r}, KEY).delete_index()
    """)
    fresh = client_of(db)
    step = DELETION_POINTS.index(point)
    if step >= 2:  # listed nowhere, loaded by no one
        assert name not in fresh.list_indexes()
        with pytest.raises(RuntimeError, match=f"Index '{name}' does not exist."):
            fresh.load_index(name, KEY)
    else:
        assert fresh.list_indexes() == [name]
    # A write through an object opened before is refused once the deletion
    # marked the index; before that it lands in the index the name opens.
    late = [{"id": "late", "vector": np.ones(DIM, np.float32)}]
    if step == 0:
        stale.upsert(late)
        assert "late" in client_of(db).load_index(name, KEY).list_ids()
    else:
        with pytest.raises((RuntimeError, ValueError), match="was deleted"):
            stale.upsert(late)
    if finisher == "delete_index":
        stale.delete_index()
        assert rows() == 0
    # The name is free for a new, empty index, under any key.
    key = OTHER_KEY if finisher == "create_index_other_key" else KEY
    index = fresh.create_index(name, key, CONFIGS["IVFFlat"]())
    assert fresh.list_indexes() == [name]
    assert index.list_ids() == [] and index.get_num_vectors() == 0
    if finisher != "delete_index":
        with pytest.raises((RuntimeError, ValueError), match="was deleted"):
            stale.upsert(late)
    index.upsert([{"id": "new", "vector": np.ones(DIM, np.float32)}])
    loaded = client_of(db).load_index(name, key)
    assert not loaded.is_trained() and loaded.list_ids() == ["new"]
    loaded.delete_index()
    assert rows() == 0
    assert fresh.list_indexes() == []


@pytest.mark.parametrize("point", DELETION_POINTS)
def test_a_deletion_killed_on_the_way_leaves_a_rocksdb_name_free(tmp_path, point):
    # One process at a time opens the folder: every step is a child.
    folder = str(tmp_path / "db")
    run_child(folder, """
        from test_training_safety import fill
        index = client.create_index("gone", KEY, CONFIGS["IVFFlat"]())
        fill(index)
        index.train(n_lists=16, max_iters=3)
    """)
    kill_at(folder, point, """
        client.load_index("gone", KEY).delete_index()
    """)
    name_gone = DELETION_POINTS.index(point) >= 2
    run_child(folder, """
        nv._core._testing.set_deletion_takeover_seconds(0)
        if NAME_GONE:
            assert client.list_indexes() == []
            try:
                client.load_index("gone", KEY)
                raise AssertionError("loaded")
            except RuntimeError as e:
                assert str(e) == "Index 'gone' does not exist.", e
        else:
            assert client.list_indexes() == ["gone"]
        # Under another key: the marker, not the key, says what to remove.
        index = client.create_index("gone", OTHER_KEY, CONFIGS["IVFFlat"]())
        assert index.list_ids() == [] and index.get_num_vectors() == 0
        assert not index.is_trained()
        index.upsert([{"id": "new", "vector": np.ones(DIM, np.float32)}])
        assert client.list_indexes() == ["gone"]
        index.delete_index()
        assert client.list_indexes() == []
    """.replace("NAME_GONE", str(name_gone)).replace("OTHER_KEY", repr(OTHER_KEY)))


def test_an_upsert_overtaken_and_killed_leaves_nothing_a_creation_under_another_key_keeps(
        store, tmp_path):
    # A process upserts 2,000 items through a handle that read the record
    # before another process deleted the index; its records land after the
    # deletion removed the index's items, and it is killed once they are
    # written, before it learns of the deletion. The next creation of the
    # name, under another key, removes them.
    db, rows = store
    client = client_of(db)
    name = unique_name()
    fill_index(client, name)
    go, release = str(tmp_path / "go"), str(tmp_path / "release")
    writer = subprocess.Popen([sys.executable, "-c", child_code(db, f"""
        import os, threading, time
        index = client.load_index({name!r}, KEY)
        stop_at = nv._core._testing.stop_at
        stop_at("change-writing", {release!r})
        upsert = threading.Thread(target=index.upsert, args=(
            [{{"id": f"late-{{i}}", "vector": np.full(DIM, 9, np.float32)}} for i in range(2_000)],))
        upsert.start()
        deadline = time.monotonic() + 60
        while not os.path.exists({go!r}):
            assert time.monotonic() < deadline
            time.sleep(0.01)
        stop_at("change-written")  # held there for good
        open({release!r}, "w").close()
        upsert.join(timeout=120)
    """)], stderr=subprocess.PIPE)
    deletion_release = str(tmp_path / "deletion-release")
    deleter = None
    try:
        wait_for_line(writer.stderr, "stopped at change-writing", writer)
        deleter = subprocess.Popen([sys.executable, "-c", child_code(db, f"""
            index = client.load_index({name!r}, KEY)
            nv._core._testing.stop_at("index-delete-items-removed", {deletion_release!r})
            index.delete_index()
            print("deleted", flush=True)
        """)], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        wait_for_line(deleter.stderr, "stopped at index-delete-items-removed", deleter)
        open(go, "w").close()
        wait_for_line(writer.stderr, "stopped at change-written", writer)
    finally:
        writer.send_signal(signal.SIGKILL)
        writer.wait(timeout=30)
        writer.stderr.close()
        open(deletion_release, "w").close()
        if deleter is not None:
            out, err = deleter.communicate(timeout=120)
            assert deleter.returncode == 0, err[-3000:]
            assert out.decode().strip() == "deleted"
    assert name not in client_of(db).list_indexes()
    assert rows() > 0  # the killed upsert's records
    # Until the killed writer's lease expires, it might still be storing.
    with pytest.raises(ValueError, match="is being deleted"):
        client_of(db).create_index(name, OTHER_KEY, CONFIGS["IVFFlat"]())
    nv._core._testing.set_deletion_takeover_seconds(0)  # expired now
    try:
        index = client_of(db).create_index(name, OTHER_KEY, CONFIGS["IVFFlat"]())
    finally:
        nv._core._testing.set_deletion_takeover_seconds(60)
    assert index.list_ids() == []
    index.delete_index()
    assert rows() == 0
