"""A writer killed with SIGKILL part-way through an upsert of 300 stored ids
and 300 new ones, or a delete, on Redis and PostgreSQL: before its location
records moved, every item is still wholly its earlier version (new ids are
absent); once they moved, every item is wholly the killed write. Never a
mix, and get, list_ids and queries agree."""
import signal

import numpy as np
import pytest

import nivoradb_core as nv
from conftest import KEY, unique_name
from test_index_deletion import HeldWriter, client_of, own_redis, store  # noqa: F401
from test_training_safety import run_child
from test_overlapping_writes import CHILD_UPSERT as CHILD_OVERWRITE, BASE, N, expect_whole, \
    index_of_old_items, items, vector

NEW = [f"new{i}" for i in range(N)]

CHILD_UPSERT = """
def vector(i, base):
    v = np.full(DIM, base, np.float32)
    v[0] += 3 * i
    return v
index.upsert([{"id": f"item{i}", "vector": vector(i, 100.0), "metadata": {"by": "child"}}
              for i in range(300)]
             + [{"id": f"new{i}", "vector": vector(i, 300.0), "metadata": {"by": "child"}}
                for i in range(300)])
"""


# 2,000 new ids nearer to item0's vector than any other stored item.
CHILD_UPSERT_NEAR = """
near = np.zeros((2000, DIM), np.float32)
near[:, 1] = 0.001 * np.arange(1, 2001)
index.upsert([{"id": f"near{j}", "vector": near[j]} for j in range(2000)])
"""


def new_vector(i):
    v = np.full(vector("old", 0).shape, 300.0, np.float32)
    v[0] += 3 * i
    return v


def expect_new_ids(index, stored):
    """The new ids are all stored, each wholly the child's version, or none
    is, alike to get, list_ids and a query by its vector."""
    listed = set(index.list_ids())
    got = index.get(NEW)
    hits = index.query(np.stack([new_vector(i) for i in range(N)]), top_k=1)
    if not stored:
        assert listed.isdisjoint(NEW)
        assert got == []
        assert all(not h or h[0]["id"] not in NEW for h in hits)
        return
    assert listed.issuperset(NEW)
    assert [item["id"] for item in got] == NEW
    assert all(item["metadata"] == {"by": "child"} and
               np.array_equal(np.asarray(item["vector"], np.float32), new_vector(i))
               for i, item in enumerate(got))
    assert [h[0]["id"] for h in hits] == NEW


def kill(writer):
    """SIGKILL to a held writer, and its end waited for."""
    writer.child.send_signal(signal.SIGKILL)
    writer.child.wait(timeout=60)


def expect_killed_write(index, moved):
    """The stored ids wholly as before the killed write, and the new ones
    absent; or all of them wholly the killed write's."""
    expect_whole(index, "child" if moved else "old")
    expect_new_ids(index, moved)


@pytest.mark.parametrize("point, moved", [
    ("item-rows-written", False),    # its rows stored, nothing named by them
    ("item-tokens-written", False),  # its tokens stored too, the records not moved
    ("change-written", True),        # its records moved, the change not logged
])
def test_an_upsert_killed_part_way_leaves_each_item_wholly_old_or_new(
        store, tmp_path, point, moved):
    db, _ = store
    client, name, index = index_of_old_items(db)
    writer = HeldWriter(db, name, tmp_path, point=point, ids=[], write=CHILD_UPSERT)
    kill(writer)
    assert writer.child.returncode == -signal.SIGKILL

    reader = client.load_index(name, KEY)
    expect_killed_write(reader, moved)
    # Alike to a process that had no cache of the index before.
    run_child(db, f"""
        from test_killed_writes import expect_killed_write
        expect_killed_write(client.load_index({name!r}, KEY), {moved!r})
    """)
    # The next write of the items is whole, whatever the killed one left.
    reader.upsert(items("here"))
    expect_whole(client.load_index(name, KEY), "here")
    reader.delete_index()


def expect_nearest_old_items(index):
    """A query at item0's vector answers the top_k nearest stored items,
    item0, item1, ... (3 apart), for top_k 10 and 100."""
    for top_k in (10, 100):
        hits = index.query(vector("old", 0), top_k=top_k)
        assert [h["id"] for h in hits] == [f"item{i}" for i in range(top_k)]


@pytest.mark.parametrize("store", ["redis"], indirect=True)
def test_queries_return_top_k_stored_items_beside_the_tokens_of_a_killed_upsert(
        store, tmp_path):
    # The killed upsert's tokens name versions no location record names:
    # nearer to the query than every stored item but one, they are met
    # first, and are passed over, however many there are.
    db, _ = store
    client, name, index = index_of_old_items(db)
    writer = HeldWriter(db, name, tmp_path, point="item-tokens-written", ids=[],
                        write=CHILD_UPSERT_NEAR)
    kill(writer)
    expect_nearest_old_items(client.load_index(name, KEY))
    run_child(db, f"""
        from test_killed_writes import expect_nearest_old_items
        expect_nearest_old_items(client.load_index({name!r}, KEY))
    """)
    index.delete_index()


def test_a_delete_killed_once_its_items_are_marked_leaves_them_absent(store, tmp_path):
    db, _ = store
    client, name, index = index_of_old_items(db)
    writer = HeldWriter(db, name, tmp_path, point="item-rows-removed",
                        ids=[f"item{i}" for i in range(N)], write="index.delete(ids)")
    kill(writer)
    expect_whole(client.load_index(name, KEY), None)
    run_child(db, f"""
        from test_overlapping_writes import expect_whole
        expect_whole(client.load_index({name!r}, KEY), None)
    """)
    index.upsert(items("here"))
    expect_whole(client.load_index(name, KEY), "here")
    index.delete_index()


def test_a_write_killed_over_one_still_to_be_logged_is_read_whole_once_that_one_is(
        store, tmp_path):
    # The first child's write makes the items current and holds before it is
    # logged; the second makes its own versions current over it and is
    # killed before it is logged. When the first is logged, a client that
    # has had the index open since before both, and catches up by that
    # entry, finds the second's versions named: it reads them whole. (Few
    # items, so that the entry names them rather than asking for a refill.)
    db, _ = store
    client, name, index = index_of_old_items(db)
    expect_whole(index, "old")
    few = 40
    ids = [f"item{i}" for i in range(few)]
    first = HeldWriter(db, name, tmp_path, point="change-written", ids=ids,
                       write=CHILD_OVERWRITE)
    second = HeldWriter(db, name, tmp_path, point="change-written", ids=ids,
                        write=CHILD_OVERWRITE.replace(str(BASE["child"]), str(BASE["here"]))
                        .replace('"by": "child"', '"by": "here"'))
    kill(second)
    assert first.go() == "written"
    expect_whole(index, "here", few)
    expect_whole(client.load_index(name, KEY), "here", few)
    index.delete_index()


def test_a_process_opening_the_index_fills_each_cache_once(store, tmp_path):
    # The cached counter map comes up with the fill (the stores keep it apart
    # from the items), so no position looks handed out to a write the caches
    # were not told of, and nothing is filled a second time.
    db, _ = store
    client = client_of(db)
    name = unique_name()
    index = client.create_index(name, KEY, nv.IndexIVFFlat(vector("old", 0).size))
    for i in range(3):
        index.upsert(items("old")[i:i + 1])
    log = tmp_path / "open.log"
    run_child(db, f"""
        log = nv.Logger.instance()
        log.configure("info", to_file=True, file_path={str(log)!r})
        client.load_index({name!r}, KEY, logger=log)
    """)
    lines = log.read_text().splitlines()
    assert sum("Refilling the" in line for line in lines) == 4  # index, vectors, id, metadata
    assert not any("Positions were handed out" in line for line in lines)
    index.delete_index()
