"""A process paused (SIGSTOP) for longer than the takeover time while other
processes take its work over, then let go or killed: it acts on nothing
that is no longer its own. Every write acknowledged to the others stays
whole and readable, the name stays usable, and the last deletion leaves no
row behind. Separate processes on one index over Redis and PostgreSQL; the
pause is held at a test point (stop_at) and by SIGSTOP, the takeover time
lowered to 1 s in every process; every wait is bounded."""
import os
import signal
import subprocess
import sys
import time

import numpy as np
import pytest

import nivoradb_core as nv
from conftest import KEY, unique_name
from test_index_deletion import (OTHER_KEY, HeldWriter, client_of, own_redis,  # noqa: F401
                                 store)
from test_training_safety import DIM, child_code, kill_at, wait_for_line

TAKEOVER = 1  # seconds, in every process of these tests
N_NEW = 200


@pytest.fixture(autouse=True)
def short_takeover():
    nv._core._testing.set_deletion_takeover_seconds(TAKEOVER)
    yield
    nv._core._testing.set_deletion_takeover_seconds(60)


def items(prefix, n, value):
    return [{"id": f"{prefix}{i}", "vector": np.full(DIM, value + i, np.float32),
             "metadata": {"i": i}} for i in range(n)]


def filled(client, name, key=KEY):
    index = client.create_index(name, key, nv.IndexIVFFlat(DIM))
    index.upsert(items("old-", 50, 1.0))
    return index


class Paused:
    """A child running body, held at test point `point` and stopped there
    with SIGSTOP until resume(); its own takeover time is TAKEOVER."""

    def __init__(self, db, point, body, tmp_path):
        self.release = str(tmp_path / f"release-{point}")
        lines = [f"nv._core._testing.set_deletion_takeover_seconds({TAKEOVER})",
                 f"nv._core._testing.stop_at({point!r}, {self.release!r})",
                 "try:"]
        lines += ["    " + line for line in body.strip().splitlines()]
        lines += ["except Exception as error:",
                  "    print('raised:', type(error).__name__, error, flush=True)",
                  "else:",
                  "    print('returned', flush=True)"]
        code = child_code(db, "\n".join(lines) + "\n")
        self.child = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE,
                                      stderr=subprocess.PIPE)
        wait_for_line(self.child.stderr, f"stopped at {point}", self.child)
        self.child.send_signal(signal.SIGSTOP)
        # Past every lease and marker it stored, by every clock.
        time.sleep(TAKEOVER + 1.5)

    def resume(self):
        """Lets it go on; returns what its call did ("returned" or "raised: ...")."""
        open(self.release, "w").close()
        self.child.send_signal(signal.SIGCONT)
        out, err = self.child.communicate(timeout=120)
        assert self.child.returncode == 0, err[-3000:]
        return out.decode().strip()

    def kill(self):
        self.child.send_signal(signal.SIGKILL)
        self.child.wait(timeout=30)
        self.child.stdout.close()
        self.child.stderr.close()


def check_new_index(db, name, key):
    """The index the name holds now opens under `key` with every item the
    test wrote to it, whole."""
    index = client_of(db).load_index(name, key)
    ids = [f"new-{i}" for i in range(N_NEW)]
    assert sorted(index.list_ids()) == sorted(ids)
    got = index.get(ids)
    assert [g["id"] for g in got] == ids
    for i, g in enumerate(got):
        assert g["metadata"] == {"i": i}
        np.testing.assert_array_equal(g["vector"], np.full(DIM, 7.0 + i, np.float32))
    return index


def delete_all(db, name, key, rows):
    client_of(db).load_index(name, key).delete_index()
    assert name not in client_of(db).list_indexes()
    assert rows() == 0


@pytest.mark.parametrize("key", [KEY, OTHER_KEY], ids=["same_key", "other_key"])
@pytest.mark.parametrize("point", ["index-delete-begun", "index-delete-marked",
                                   "index-delete-lists-removed"])
def test_a_deletion_paused_past_its_marker_removes_nothing_of_the_next_index(
        store, point, key, tmp_path):
    db, rows = store
    name = unique_name()
    filled(client_of(db), name)
    deleter = Paused(db, point, f"client.load_index({name!r}, KEY).delete_index()", tmp_path)
    try:
        created = client_of(db).create_index(name, key, nv.IndexIVFFlat(DIM))
        created.upsert(items("new-", N_NEW, 7.0))
    finally:
        said = deleter.resume()
    assert said == "returned" or "raised:" in said
    check_new_index(db, name, key)
    delete_all(db, name, key, rows)


def test_a_write_paused_past_its_lease_stores_nothing_once_its_index_is_gone(store, tmp_path):
    db, rows = store
    name = unique_name()
    filled(client_of(db), name)
    writer = Paused(db, "change-writing", f"""
index = client.load_index({name!r}, KEY)
index.upsert([{{"id": f"late-{{i}}", "vector": np.zeros(DIM, np.float32)}} for i in range(300)])
""", tmp_path)
    try:
        client_of(db).load_index(name, KEY).delete_index()
        created = client_of(db).create_index(name, OTHER_KEY, nv.IndexIVFFlat(DIM))
        created.upsert(items("new-", N_NEW, 7.0))
    finally:
        said = writer.resume()
    assert "was deleted" in said, said
    check_new_index(db, name, OTHER_KEY)
    delete_all(db, name, OTHER_KEY, rows)


@pytest.mark.parametrize("taking_over", [False, True], ids=["free_name", "after_a_deletion"])
@pytest.mark.parametrize("point", ["index-create-slot-taken", "index-create-name-claimed",
                                   "index-create-state-stored"])
def test_a_creation_killed_on_the_way_is_finished_by_the_next(store, point, taking_over):
    db, rows = store
    name = unique_name()
    if taking_over:
        filled(client_of(db), name)
        kill_at(db, "index-delete-marked", f"""
            nv._core._testing.set_deletion_takeover_seconds({TAKEOVER})
            client.load_index({name!r}, KEY).delete_index()
        """)
        time.sleep(TAKEOVER + 1)  # the deletion counts as stopped
    kill_at(db, point, f"""
        nv._core._testing.set_deletion_takeover_seconds({TAKEOVER})
        index = client.create_index({name!r}, KEY, nv.IndexIVFFlat(DIM))
        index.upsert([{{"id": "x", "vector": np.zeros(DIM, np.float32)}}])
    """)
    time.sleep(TAKEOVER + 1)
    # The name never opens the killed creation's index, and a creation under
    # any key finishes it.
    with pytest.raises(RuntimeError, match="does not exist|does not open"):
        client_of(db).load_index(name, KEY)
    created = client_of(db).create_index(name, OTHER_KEY, nv.IndexIVFFlat(DIM))
    created.upsert(items("new-", N_NEW, 7.0))
    check_new_index(db, name, OTHER_KEY)
    delete_all(db, name, OTHER_KEY, rows)


def wait_until(value, timeout=60):
    """value()'s first true result, polled; fails after timeout seconds."""
    deadline = time.monotonic() + timeout
    while not (got := value()):
        assert time.monotonic() < deadline, "waited in vain"
        time.sleep(0.05)
    return got


def test_an_upsert_whose_transaction_the_server_ended_while_paused_is_undone_whole(
        request, tmp_path):
    # The writer holds after its first slice's rows are stored; a table lock
    # then keeps its next INSERT into the index table waiting inside a batch
    # transaction. Paused there, the lock let go, its statement ends and the
    # server ends the transaction left idle (idle_in_transaction_session_
    # timeout). Let go on, its next statement is refused: the call raises
    # the store's error, every item is as before, to a client whose caches
    # were warm and to one opened afterwards, and no row it stored is left.
    from test_change_log import rows_left, store_config
    from test_overlapping_writes import CHILD_UPSERT, expect_whole, index_of_old_items
    db, server = store_config("postgres", request)
    _, name, warm = index_of_old_items(db)
    expect_whole(warm, "old")
    rows_before = rows_left(server, db)
    writer = HeldWriter(db, name, tmp_path, point="item-rows-written",
                        ids=[f"item{i}" for i in range(300)], write=CHILD_UPSERT)
    table = db[0]["table_name"]
    locker = subprocess.Popen(["psql", "-h", "127.0.0.1", "-p", str(server.port), "-U", "postgres",
                               "-d", "postgres", "-Atq"], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True)
    waiting = ("SELECT pid FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND "
               f"query LIKE 'INSERT INTO {table} %'")
    try:
        locker.stdin.write(f"BEGIN; LOCK TABLE {table} IN SHARE MODE; SELECT 'locked';\n")
        locker.stdin.flush()
        assert locker.stdout.readline().strip() == "locked"
        open(writer.release, "w").close()
        backend = wait_until(lambda: server.sql(waiting).strip())
        writer.child.send_signal(signal.SIGSTOP)
        locker.stdin.write("COMMIT;\n")
        locker.stdin.close()
        locker.wait(timeout=30)
        wait_until(lambda: not server.sql(f"SELECT 1 FROM pg_stat_activity WHERE pid = {backend}"))
    finally:
        writer.child.send_signal(signal.SIGCONT)
        if locker.poll() is None:
            locker.kill()
    said = writer.go()
    assert said.startswith("failed: Error executing Batch Push. Rolling back transaction: "), said
    assert "could not be undone" not in said
    expect_whole(warm, "old")
    expect_whole(client_of(db).load_index(name, KEY), "old")
    # What it wrote before the refused statement was taken back too.
    assert rows_left(server, db) == rows_before
