import json
import pathlib
import re

import numpy as np
import pytest

import nivoradb_core
from conftest import KEY, unique_name
from nivoradb_core._core import _testing

# native exception, Python exception
GENERAL_TRANSLATION = [
    ("invalid_argument", ValueError),
    ("domain_error", ValueError),
    ("length_error", ValueError),
    ("range_error", ValueError),
    ("out_of_range", IndexError),
    ("overflow_error", OverflowError),
    ("runtime_error", RuntimeError),
    ("logic_error", RuntimeError),
]


@pytest.mark.parametrize("kind, expected", GENERAL_TRANSLATION)
def test_general_translation_keeps_the_text(kind, expected):
    with pytest.raises(expected) as info:
        _testing.raise_native(kind, "the text: " + kind)
    assert type(info.value) is expected
    assert str(info.value) == "the text: " + kind


def test_bad_alloc_and_unknown_exceptions():
    with pytest.raises(MemoryError):
        _testing.raise_native("bad_alloc", "")
    with pytest.raises(RuntimeError, match="^Caught an unknown exception!$"):
        _testing.raise_native("something else", "")


def test_python_error_passes_unchanged():
    with pytest.raises(json.JSONDecodeError):
        _testing.raise_native("python_error", "{not json")


@pytest.mark.parametrize("call, expected, text", [
    (lambda: nivoradb_core.DBConfig("nowhere"), ValueError, "Unknown DB location: nowhere"),
    (lambda: nivoradb_core.Logger.instance().configure("trace"), ValueError,
     "Invalid log level: trace"),
])
def test_native_failures_of_the_value_classes(call, expected, text):
    with pytest.raises(expected) as info:
        call()
    assert type(info.value) is expected and str(info.value) == text


# ---- the exception each method raises -------------------------------------------
# What README.md's table under "Errors" says, checked against the module: for
# each method, a working call and calls with bad arguments. A store failure
# is a stopped Redis server; an index deleted, by this object or another.

V = np.ones(4, dtype=np.float32)
METHODS = {
    "query": (lambda ix: ix.query(V),
              [lambda ix: ix.query([1.0, 2.0]), lambda ix: ix.query(V, top_k=-1),
               lambda ix: ix.query(V, include="metadata"),
               lambda ix: ix.query(np.ones((1, 1, 4), np.float32)),
               lambda ix: ix.query(V, top_k=10**30), lambda ix: ix.query(tuple(V)),
               lambda ix: ix.query(["x"] * 4),
               lambda ix: ix.query(V, filters={"f": {"$exists": 1}})]),
    "query_numpy": (lambda ix: ix.query_numpy(V),
                    [lambda ix: ix.query_numpy(np.ones(3, np.float32)),
                     lambda ix: ix.query_numpy([1.0] * 4),
                     lambda ix: ix.query_numpy(np.ones(4)),
                     lambda ix: ix.query_numpy(np.ones((4, 2), np.float32).T, batch=True),
                     lambda ix: ix.query_numpy(np.array(1.0, np.float32)),
                     lambda ix: ix.query_numpy(np.ones((1, 1, 4), np.float32)),
                     lambda ix: ix.query_numpy(np.ones((1, 1, 1, 4), np.float32), batch=True),
                     lambda ix: ix.query_numpy(V, top_k=10**30)]),
    "upsert": (lambda ix: ix.upsert([{"id": "b", "vector": V}]),
               [lambda ix: ix.upsert([{"id": "b", "vector": [1.0]}]), lambda ix: ix.upsert("b"),
                lambda ix: ix.upsert([])]),
    "get": (lambda ix: ix.get(["a"]), [lambda ix: ix.get("a"), lambda ix: ix.get([5]),
                                       lambda ix: ix.get(["\udcff"])]),
    "delete": (lambda ix: ix.delete(["a"]), [lambda ix: ix.delete("a"),
                                             lambda ix: ix.delete(["\udcff"])]),
    "list_ids": (lambda ix: ix.list_ids(), []),
    "get_num_vectors": (lambda ix: ix.get_num_vectors(), []),
    "train": (lambda ix: ix.train(),
              [lambda ix: ix.train(n_lists=-1), lambda ix: ix.train(tolerance="x")]),
    "delete_index": (lambda ix: ix.delete_index(), []),
    "index_config": (lambda ix: ix.index_config(), []),
}

CLIENT_METHODS = {
    "list_indexes": (lambda c: c.list_indexes(), []),
    "create_index": (lambda c: c.create_index(unique_name(), KEY),
                     [lambda c: c.create_index(unique_name(), b"short"),
                      lambda c: c.create_index("", KEY),
                      lambda c: c.create_index(unique_name(), KEY, nivoradb_core.IndexIVF(2**40)),
                      lambda c: c.create_index(unique_name(), KEY, logger="x")]),
    "load_index": (lambda c: c.load_index("absent", KEY),
                   [lambda c: c.load_index("", KEY),
                    lambda c: c.load_index("absent", KEY, logger=1)]),
}


def readme_errors_table():
    """method -> (bad arguments, store failure, index deleted), each the set
    of exception names its cell gives ({None} for a cell that names none)."""
    text = (pathlib.Path(__file__).resolve().parents[2] / "README.md").read_text()
    table = text[text.index("| method | bad arguments |"):]
    rows = {}
    for line in table.splitlines()[2:]:
        if not line.startswith("|"):
            break
        cells = [cell.strip() for cell in line.strip("|").split("|")]
        for name in re.findall(r"`(\w+)`", cells[0]):
            rows[name] = [set(re.findall(r"\b(\w+Error)\b", cell)) or {None}
                          for cell in cells[1:]]
    return rows


def raised(call, index):
    try:
        call(index)
    except Exception as error:  # noqa: BLE001 - the type is what is checked
        return type(error).__name__
    return None


def fresh_index(client):
    index = client.create_index(unique_name(), KEY, nivoradb_core.IndexIVFFlat(4))
    index.upsert([{"id": "a", "vector": V, "metadata": {"f": "x"}}])  # a field filters judge
    return index


def test_each_method_raises_what_the_readme_table_says():
    from servers import RedisServer
    table = readme_errors_table()
    assert set(METHODS) | set(CLIENT_METHODS) <= set(table)
    server = RedisServer()
    try:
        db = nivoradb_core.DBConfig("redis", "t_errors", server.connection_string(timeout=2))
        client = nivoradb_core.Client("test", db, db, db)
        index = fresh_index(client)
        for name, (_, bad_calls) in METHODS.items():
            for number, call in enumerate(bad_calls):
                assert raised(call, index) in table[name][0], (name, number)
        for name, (_, bad_calls) in CLIENT_METHODS.items():
            for number, call in enumerate(bad_calls):
                assert raised(call, client) in table[name][0], (name, number)
        by_self, by_other = fresh_index(client), fresh_index(client)
        by_self.delete_index()
        client.load_index(by_other.index_name(), KEY).delete_index()
        server.stop_process()
        for name, (call, _) in METHODS.items():
            store = table[name][1]
            assert {raised(call, index)} == store, name
        for name, (call, _) in CLIENT_METHODS.items():
            assert {raised(call, client)} == table[name][1], name
        server.start(server.port)
        for name, (call, _) in METHODS.items():
            deleted = table[name][2]
            assert {raised(call, by_self)} == deleted, name
            # The accessors read no store: another client's deletion does
            # not reach them.
            assert {raised(call, by_other)} == (deleted if name != "index_config" else {None}), name
    finally:
        server.stop()
