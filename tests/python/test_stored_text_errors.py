"""Stored texts that do not read back (written by a client holding the index
key, past the upsert's checks) are decrypted data: the error raised names
the index and the item's place, and neither its message, its chained
exceptions, its attributes nor anything printed carries a byte of the text.
"""
import json

import numpy as np
import pytest

import nivoradb_core as nv
from conftest import KEY, clustered, make_client, unique_name

_testing = nv._core._testing

SECRET = "123-45-6789"
BAD_METADATA = {
    "not JSON": f'{{"ssn": {SECRET}}}'.encode(),
    "not UTF-8": f'{{"ssn": "{SECRET}'.encode() + b'\xff"}',
    "trailing comma": f'{{"ssn": "{SECRET}", "group": 1,}}'.encode(),
}


@pytest.fixture(scope="module")
def index():
    """A trained IVFFlat index of 10,000 clustered 4-d items; each test stores
    its bad item "bad" far from them, at FAR."""
    client = make_client("threadsafememory")
    index = client.create_index(unique_name("stored"), KEY, nv.IndexIVFFlat(4))
    vectors = clustered(10_000, 4)
    index.upsert([{"id": str(i), "vector": vectors[i], "metadata": {"group": i % 2}}
                  for i in range(len(vectors))])
    index.train(n_lists=4, max_iters=3)
    assert index.is_trained()
    yield index
    index.delete_index()


FAR = [1000.0] * 4
# Names a field the item's lists have summaries of, so the pre-filter keeps them.
EITHER = {"$or": [{"group": 0}, {"ssn": {"$exists": True}}]}


def _leaks(error):
    """Every text the error carries: message, attributes, chained errors."""
    texts = []
    while error is not None:
        texts += [str(error), repr(error.args)]
        texts += [repr(value) for value in vars(error).values()]
        texts += [repr(getattr(error, name, None)) for name in ("doc", "object")]
        error = error.__cause__ or error.__context__
    return "\n".join(texts)


def _read_back(index, how):
    vector = np.array(FAR, dtype=np.float32)
    if how == "query":
        return index.query(vector, top_k=1, n_probes=4, include=["metadata"])
    if how == "filtered query":
        return index.query(vector, top_k=1, n_probes=4, filters=EITHER,
                           include=["metadata"])
    return index.get(["bad"], include=["metadata"])


@pytest.mark.parametrize("how", ["query", "filtered query", "get"])
@pytest.mark.parametrize("text", BAD_METADATA.values(), ids=BAD_METADATA.keys())
def test_bad_stored_metadata_is_reported_without_its_text(index, capfd, how, text):
    _testing.store_unchecked(index, ["bad"], [FAR], [text])
    capfd.readouterr()
    with pytest.raises(ValueError) as raised:
        _read_back(index, how)
    message = str(raised.value)
    assert f"of index '{index.index_name()}'" in message, message
    assert message.startswith("Stored metadata of index"), message
    printed = "".join(capfd.readouterr())
    for carrier in (_leaks(raised.value), printed):
        assert "6789" not in carrier and "\\xff" not in carrier and "0xff" not in carrier, carrier


def test_a_stored_id_that_is_not_utf8_is_reported_without_its_bytes(index, capfd):
    bad_id, near = SECRET.encode() + b"\xff", [2000.0] * 4
    _testing.store_unchecked(index, [bad_id], [near], [b""])
    capfd.readouterr()
    try:
        for read in (lambda: index.query(np.array(near, dtype=np.float32), top_k=1, n_probes=4),
                     index.list_ids):
            with pytest.raises(ValueError) as raised:
                read()
            assert str(raised.value).startswith(
                f"Stored id of index '{index.index_name()}' is not valid UTF-8 ("), raised.value
            for carrier in (_leaks(raised.value), "".join(capfd.readouterr())):
                assert "6789" not in carrier and "xff" not in carrier, carrier
    finally:
        index.delete([bad_id])


def _nested(depth):
    """Metadata whose value "a" holds arrays nesting the document `depth`
    levels deep (the object itself is one), beside a string of brackets,
    which nest nothing."""
    arrays = depth - 1
    return f'{{"ssn": "{SECRET} {"[" * 100}", "a": {"[" * arrays}1{"]" * arrays}}}'.encode()


# Every read that hands stored metadata to Python, and the place it names.
DEEP_READS = {
    "get": (lambda index: index.get(["bad"], include=["metadata"]), "item 0 of the get"),
    "get among others": (lambda index: index.get(["0", "bad"]), "item 1 of the get"),
    "query": (lambda index: _read_back(index, "query"), "result 0 of query 0"),
    "second of two queries": (
        lambda index: index.query(np.array([[0.0] * 4, FAR], dtype=np.float32), top_k=1,
                                  n_probes=4, include=["metadata"]),
        "result 0 of query 1"),
    "filtered query": (lambda index: _read_back(index, "filtered query"), "rows read"),
}


@pytest.mark.parametrize("read", DEEP_READS.values(), ids=DEEP_READS.keys())
@pytest.mark.parametrize("depth", [65, 3_000])
def test_stored_metadata_nested_too_deep_is_refused_alike_on_every_read(index, capfd, read,
                                                                        depth):
    # Upsert refuses more than 64 levels; a filtered query refuses such
    # stored text, and so must every other read instead of parsing it (at
    # 3,000 levels Python's parser would raise RecursionError).
    _testing.store_unchecked(index, ["bad"], [FAR], [_nested(depth)])
    call, place = read
    capfd.readouterr()
    with pytest.raises(ValueError) as raised:
        call(index)
    message = str(raised.value)
    assert message.startswith(
        f"Stored metadata of index '{index.index_name()}' is not valid JSON ("), message
    assert message.endswith(place + "): nesting deeper than 64 levels"), message
    for carrier in (_leaks(raised.value), "".join(capfd.readouterr())):
        assert "6789" not in carrier, carrier


@pytest.mark.parametrize("read", DEEP_READS.values(), ids=DEEP_READS.keys())
def test_stored_metadata_64_levels_deep_reads_back(index, read):
    # As deep as upsert accepts: every read gives it back whole.
    text = _nested(64)
    _testing.store_unchecked(index, ["bad"], [FAR], [text])
    call, _ = read
    results = call(index)
    rows = results[-1] if results and isinstance(results[-1], list) else results
    found = [row["metadata"] for row in rows if row.get("id") == "bad"]
    assert found == [json.loads(text)]
