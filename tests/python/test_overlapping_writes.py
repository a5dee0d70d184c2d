"""Two processes writing the same items at once, on Redis and PostgreSQL: a
child's upsert holds right after its first records (the payload rows), or
its delete right after it marked the items removed, while this process
upserts or deletes the same items whole. Let go, the child's upsert finds
the items' records changed and replaces what is there now: its version is
made current last, so it stands. The child's delete had marked the items
before this process's upsert made its version current, so that upsert
stands, and the delete removes only the versions it took out. Every item
then is wholly one write (or absent), alike to get, list_ids and queries:
never one write's vector with the other's metadata."""
import numpy as np
import pytest

import nivoradb_core as nv  # noqa: F401  (the children import it too)
from conftest import KEY, unique_name
from test_index_deletion import HeldWriter, client_of, own_redis, store  # noqa: F401
from test_training_safety import DIM

N = 300
BASE = {"old": 0.0, "child": 100.0, "here": 200.0}


def vector(tag, i):
    """Item i's vector in `tag`'s write: its own, far from every other."""
    v = np.full(DIM, BASE[tag], np.float32)
    v[0] += 3 * i
    return v


def items(tag):
    return [{"id": f"item{i}", "vector": vector(tag, i), "metadata": {"by": tag}}
            for i in range(N)]


# The child's upsert of items("child"): the same vectors, made there.
CHILD_UPSERT = f"""
def vector(i):
    v = np.full(DIM, {BASE["child"]}, np.float32)
    v[0] += 3 * i
    return v
index.upsert([{{"id": i, "vector": vector(int(i[4:])), "metadata": {{"by": "child"}}}}
              for i in ids])
"""
CHILD_DELETE = "index.delete(ids)"


def expect_whole(index, tag, n=N):
    """Each of the first n items is `tag`'s write (absent for None) to get,
    list_ids and a query by its vector (other ids may be stored beside)."""
    ids = [f"item{i}" for i in range(n)]
    listed = sorted(set(index.list_ids()) & set(ids))
    if tag is None:
        assert listed == []
        assert index.get(ids) == []
        return
    assert listed == sorted(ids)
    got = index.get(ids)
    assert [item["id"] for item in got] == ids
    torn = [item["id"] for i, item in enumerate(got)
            if item["metadata"] != {"by": tag}
            or not np.array_equal(np.asarray(item["vector"], np.float32), vector(tag, i))]
    assert torn == []
    queries = np.stack([vector(tag, i) for i in range(n)])
    found = index.query(queries, top_k=1)
    assert [hits[0]["id"] for hits in found] == ids


def index_of_old_items(db):
    """A client, a name of its own and a new IVFFlat index of that name
    holding items("old")."""
    client = client_of(db)
    name = unique_name()
    index = client.create_index(name, KEY, nv.IndexIVFFlat(DIM))
    index.upsert(items("old"))
    return client, name, index


@pytest.mark.parametrize("child, here, left", [
    ("upsert", "upsert", "child"),
    ("upsert", "delete", "child"),
    ("delete", "upsert", "here"),
])
def test_the_write_made_current_last_stands_whole_beside_another_process(
        store, tmp_path, child, here, left):
    db, _ = store
    client, name, index = index_of_old_items(db)
    writer = HeldWriter(db, name, tmp_path,
                        point="item-rows-written" if child == "upsert" else "item-rows-removed",
                        ids=[f"item{i}" for i in range(N)],
                        write=CHILD_UPSERT if child == "upsert" else CHILD_DELETE)
    if here == "upsert":
        index.upsert(items("here"))
        expect_whole(index, "here")
    else:
        index.delete([f"item{i}" for i in range(N)])
        expect_whole(index, None)
    assert writer.go() == "written"
    expect_whole(client.load_index(name, KEY), left)
    index.delete_index()
