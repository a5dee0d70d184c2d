"""The config items an index leaves on Redis and PostgreSQL.

"<name>.nei" stays from creation to deletion and names the index to
list_indexes; the state item is the current generation's only, so once a
training commits "<name>.nvs" is gone: a release that reads that item alone
finds no index instead of an untrained one.
"""
import subprocess

import numpy as np
import pytest

import nivoradb_core as nv
from conftest import KEY, clustered, unique_name, unique_table


def _redis(server):
    table = unique_table()
    db = nv.DBConfig("redis", table_name=table, connection_string=server.connection_string())

    def items():
        done = subprocess.run(["redis-cli", "-p", str(server.port), "HKEYS", table],
                              capture_output=True, text=True, timeout=60, check=True)
        return set(done.stdout.split())
    return nv.Client("test", db, db, db), items


def _postgres(server):
    table = unique_table()
    items_db = nv.DBConfig("postgres", table_name=table,
                           connection_string=server.connection_string())
    config_db = nv.DBConfig("postgres", table_name=table + "_cfg",
                            connection_string=server.connection_string())

    def items():
        return set(server.sql(f"SELECT index_name FROM {table}_cfg").split())
    return nv.Client("test", items_db, config_db, items_db), items


@pytest.fixture(params=["redis", "postgres"])
def store(request):
    """(a client, the names of the config items its config location holds)"""
    if request.param == "redis":
        return _redis(request.getfixturevalue("redis_server"))
    return _postgres(request.getfixturevalue("postgres_server"))


def test_training_leaves_only_the_current_state_item_and_deletion_none(store):
    client, stored = store
    name, untrained = unique_name("trained"), unique_name("untrained")
    vectors = clustered(10_000, 8)
    index = client.create_index(name, KEY, nv.IndexIVFFlat(8))
    index.upsert([{"id": str(i), "vector": v} for i, v in enumerate(vectors)])
    client.create_index(untrained, KEY, nv.IndexIVFFlat(8)).upsert(
        [{"id": "u", "vector": vectors[0]}])
    assert {name + ".nei", name + ".nvs"} <= stored()

    index.train(n_lists=8)
    mine = {item for item in stored() if item.startswith(name + ".")}
    assert mine == {name + ".nei", name + ".nvs.1"}
    assert {untrained + ".nei", untrained + ".nvs"} <= stored()
    assert sorted(n for n in client.list_indexes() if n in (name, untrained)) == sorted(
        [name, untrained])

    loaded = client.load_index(name, KEY)
    assert loaded.is_trained()
    found = loaded.query(vectors[1234], top_k=1, n_probes=8)
    assert found[0]["id"] == "1234"

    loaded.delete_index()
    assert not {item for item in stored() if item.startswith(name + ".")}
    assert name not in client.list_indexes()
    assert untrained in client.list_indexes()
    with pytest.raises(RuntimeError) as raised:
        client.load_index(name, KEY)
    assert str(raised.value) == f"Index '{name}' does not exist."
    client.load_index(untrained, KEY).delete_index()
    assert not stored()
    assert client.list_indexes() == []
