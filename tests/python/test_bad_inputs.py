"""Bad arguments of every kind give an exception that says what is wrong,
never a crash."""
import datetime

import numpy as np
import pytest

import nivoradb_core as nv
from conftest import KEY, unique_name

# Each case runs in a fresh interpreter so that a crash fails its row
# instead of ending the test run. The snippet sees nv, KEY and a client c
# (in-process stores) and must raise.
CRASH_CASES = [
    pytest.param("c.load_index(None, KEY)", id="load-none-name"),
    pytest.param("c.create_index(5, KEY)", id="create-int-name"),
    pytest.param("c.create_index('bi\\udcff', KEY)", id="create-name-not-utf8"),
    pytest.param("c.load_index('bi\\udcff', KEY)", id="load-name-not-utf8"),
    pytest.param("c.create_index('n', KEY, 5)", id="config-int"),
    pytest.param("c.create_index('n', KEY, 'ivfflat')", id="config-str"),
    pytest.param("c.create_index('n', KEY, nv.DBConfig('memory'))", id="config-other-class"),
]

CRASH_SNIPPET = """
import nivoradb_core as nv
KEY = bytes(range(1, 33))
db = nv.DBConfig("memory")
c = nv.Client("test", db, db, db)
try:
    {call}
except TypeError as e:
    print("TypeError:", str(e).splitlines()[0])
    print("indexes:", c.list_indexes())
"""


@pytest.mark.parametrize("call", CRASH_CASES)
def test_wrong_argument_types_raise_type_error(python_run, call):
    done = python_run(CRASH_SNIPPET.format(call=call))
    assert done.returncode == 0, done.stderr[-2000:]
    assert "TypeError: " in done.stdout, done.stdout + done.stderr[-2000:]
    assert "incompatible function arguments" in done.stdout
    assert "indexes: []" in done.stdout


def nested(depth):
    """A metadata dict nested `depth` levels deep: valid, but deeper than
    an index keeps."""
    document = {}
    for _ in range(depth - 1):
        document = {"k": document}
    return document


V = [0.5, 0.25, 0.0, 1.0]
F32 = np.ones((1, 4), dtype=np.float32)
NOT_A_FILTER = "Invalid filter: the operands of $and, $or, $nor and $not must be filter objects."

# (call on a client and an index of dimension 4 holding one item, exception,
# fragment of its message). A key element that does not convert keeps the
# exceptions of a failed conversion (ValueError from create_index,
# RuntimeError from load_index); every upsert failure is a ValueError.
BAD_INPUTS = [
    pytest.param(lambda c, ix: c.create_index(unique_name(), "a" * 32), ValueError,
                 "index_key must be bytes or a sequence of 32 integers from 0 to 255, not str",
                 id="key-str-create"),
    pytest.param(lambda c, ix: c.load_index(ix.index_name(), "a"), ValueError,
                 "index_key must be bytes or a sequence of 32 integers from 0 to 255, not str",
                 id="key-str-load"),
    pytest.param(lambda c, ix: c.create_index(unique_name(), [1] * 31 + [256]), ValueError,
                 "index_key element 31 must be an integer from 0 to 255", id="key-element"),
    pytest.param(lambda c, ix: c.load_index(ix.index_name(), [1.5] * 32), RuntimeError,
                 "index_key element 0 must be an integer from 0 to 255", id="key-element-load"),
    pytest.param(lambda c, ix: ix.upsert([{"id": 5, "vector": V}]), ValueError,
                 "'id' of item 0 must be str, bytes or bytearray, not int", id="id-int"),
    pytest.param(lambda c, ix: ix.upsert([{"id": "a", "vector": V}, {"id": None, "vector": V}]),
                 ValueError, "'id' of item 1 must be str, bytes or bytearray, not NoneType",
                 id="id-none"),
    pytest.param(lambda c, ix: ix.upsert(["a", 3], np.ones((2, 4), np.float32)), ValueError,
                 "ids[1] must be str, bytes or bytearray, not int", id="id-list-int"),
    pytest.param(lambda c, ix: ix.upsert([{"id": "a", "vector": ["x", "y", "z", "w"]}]),
                 ValueError, "'vector' of item 0 must be a sequence of numbers", id="vector-str"),
    pytest.param(lambda c, ix: ix.upsert([{"id": "a", "vector": "1234"}]), ValueError,
                 "'vector' of item 0 must be a sequence of numbers", id="vector-text"),
    pytest.param(lambda c, ix: ix.query(["x", "y", "z", "w"]), RuntimeError,
                 "query_vectors must be a sequence of numbers", id="query-str"),
    pytest.param(lambda c, ix: ix.query([V, ["x", "y", "z", "w"]]), RuntimeError,
                 "query_vectors row 1 must be a sequence of numbers", id="query-row-str"),
    pytest.param(lambda c, ix: ix.upsert([{"id": "a", "vector": V, "metadata": '{"a": 1}'}]),
                 ValueError, "'metadata' of item 0 must be a dict or None, not str",
                 id="metadata-json-text"),
    pytest.param(lambda c, ix: ix.upsert([{"id": "a", "vector": V, "metadata": [1, 2]}]),
                 ValueError, "'metadata' of item 0 must be a dict or None, not list",
                 id="metadata-list"),
    pytest.param(lambda c, ix: ix.upsert([{"id": "a", "vector": V, "metadata": nested(900)}]),
                 ValueError,
                 "Metadata at position 0 nests deeper than 64 levels; at most 64 are allowed.",
                 id="metadata-900-deep"),
    pytest.param(lambda c, ix: ix.query(V, filters={"$and": "x"}), ValueError, NOT_A_FILTER,
                 id="filter-and-text"),
    pytest.param(lambda c, ix: ix.query(V, filters={"$or": [{"g": 1}, 5]}), ValueError,
                 NOT_A_FILTER, id="filter-or-element"),
    # Negative counts are refused as before (TypeError), naming the argument
    # and its range instead of listing the signature.
    pytest.param(lambda c, ix: ix.query(V, top_k=-1), TypeError,
                 "top_k must be a non-negative integer, not -1", id="top-k-negative"),
    pytest.param(lambda c, ix: ix.query(V, n_probes=-1), TypeError,
                 "n_probes must be 0 (automatic) or a positive integer, not -1",
                 id="n-probes-negative"),
    pytest.param(lambda c, ix: ix.query_numpy(F32[0], top_k=-1), TypeError,
                 "top_k must be an integer from 0 to 4294967295, not -1",
                 id="numpy-top-k-negative"),
    pytest.param(lambda c, ix: ix.query_numpy(F32[0], n_probes=-3), TypeError,
                 "n_probes must be 0 (automatic) or a positive integer, not -3",
                 id="numpy-n-probes-negative"),
    pytest.param(lambda c, ix: ix.train(n_lists=-1), TypeError,
                 "n_lists must be 0 (automatic) or a positive integer, not -1",
                 id="n-lists-negative"),
    pytest.param(lambda c, ix: ix.train(batch_size=-5), TypeError,
                 "batch_size must be 0 (automatic) or a positive integer, not -5",
                 id="batch-size-negative"),
    pytest.param(lambda c, ix: ix.train(max_iters=-5), TypeError,
                 "max_iters must be a non-negative integer, not -5", id="max-iters-negative"),
    pytest.param(lambda c, ix: nv.IndexIVFFlat(-1), TypeError,
                 "dimension must be 0 (set by the first upsert) or a positive integer, not -1",
                 id="dimension-negative"),
    pytest.param(lambda c, ix: nv.IndexIVFPQ(8, -2), TypeError,
                 "pq_dim must be 0 (set by the first upsert) or a positive integer, not -2",
                 id="pq-dim-negative"),
    pytest.param(lambda c, ix: nv.IndexIVFSQ(8, sq_bits=-8), TypeError,
                 "sq_bits must be 8 or 16, not -8", id="sq-bits-negative"),
    # Ids are read back as str: an id that is no UTF-8 text is refused.
    pytest.param(lambda c, ix: ix.upsert([{"id": "a\udcff", "vector": V}]), ValueError,
                 "'id' of item 0 cannot be encoded as UTF-8 (it holds a lone surrogate)",
                 id="id-lone-surrogate"),
    pytest.param(lambda c, ix: ix.upsert(["a", "b\ud800"], np.ones((2, 4), np.float32)),
                 ValueError, "ids[1] cannot be encoded as UTF-8 (it holds a lone surrogate)",
                 id="ids-lone-surrogate"),
    pytest.param(lambda c, ix: ix.get(["kept", "b\udcff"]), ValueError,
                 "ids[1] cannot be encoded as UTF-8 (it holds a lone surrogate)",
                 id="get-lone-surrogate"),
    pytest.param(lambda c, ix: ix.get(i for i in ["\ud800"]), ValueError,
                 "ids[0] cannot be encoded as UTF-8 (it holds a lone surrogate)",
                 id="get-generator-lone-surrogate"),
    pytest.param(lambda c, ix: ix.delete(["kept", "b\ud800"]), ValueError,
                 "ids[1] cannot be encoded as UTF-8 (it holds a lone surrogate)",
                 id="delete-lone-surrogate"),
    pytest.param(lambda c, ix: ix.upsert([{"id": b"\xff\xfe", "vector": V}]), ValueError,
                 "'id' of item 0 is not valid UTF-8: ids are read back as str",
                 id="id-bytes-not-utf8"),
    pytest.param(lambda c, ix: ix.upsert([b"ok", bytearray(b"\xc3")], np.ones((2, 4), np.float32)),
                 ValueError, "ids[1] is not valid UTF-8: ids are read back as str",
                 id="ids-bytearray-not-utf8"),
    # Metadata that JSON cannot hold names the item and the value, with no
    # traceback.
    pytest.param(lambda c, ix: ix.upsert([{"id": "a", "vector": V,
                                           "metadata": {"t": datetime.datetime(2020, 1, 1)}}]),
                 ValueError,
                 "'metadata' of item 0 is not JSON: Object of type datetime is not JSON serializable",
                 id="metadata-datetime"),
    pytest.param(lambda c, ix: ix.upsert([{"id": "a", "vector": V},
                                          {"id": "b", "vector": V, "metadata": {"s": {1}}}]),
                 ValueError, "'metadata' of item 1 is not JSON: Object of type set is not JSON serializable",
                 id="metadata-set"),
    pytest.param(lambda c, ix: ix.upsert([{"id": "a", "vector": V, "metadata": {"n": float("nan")}}]),
                 ValueError, "'metadata' of item 0 is not JSON: it holds NaN or infinity",
                 id="metadata-nan"),
    pytest.param(lambda c, ix: ix.upsert([{"id": "a", "vector": V, "metadata": {"n": [float("-inf")]}}]),
                 ValueError, "'metadata' of item 0 is not JSON: it holds NaN or infinity",
                 id="metadata-infinity"),
    pytest.param(lambda c, ix: ix.query_numpy(F32[0], batch=True), ValueError,
                 "query_numpy with batch=True needs a 2D array (num_queries, dimension), "
                 "not an array of shape (4,)", id="numpy-batch-of-1d"),
    # Integers past 64 bits name the argument too: top_k keeps the ValueError
    # of any top_k past 32 bits, other counts the TypeError of a negative one.
    pytest.param(lambda c, ix: ix.query(V, top_k=10**30), ValueError,
                 "top_k must be an integer from 0 to 4294967295, not " + str(10**30),
                 id="top-k-past-64-bits"),
    pytest.param(lambda c, ix: ix.query(V, top_k=2**40), ValueError,
                 "top_k must be an integer from 0 to 4294967295, not 1099511627776",
                 id="top-k-past-32-bits"),
    pytest.param(lambda c, ix: ix.query_numpy(F32[0], top_k=10**30), ValueError,
                 "top_k must be an integer from 0 to 4294967295, not " + str(10**30),
                 id="numpy-top-k-past-64-bits"),
    pytest.param(lambda c, ix: ix.query(V, n_probes=-10**30), TypeError,
                 "n_probes must be 0 (automatic) or a positive integer, not -" + str(10**30),
                 id="n-probes-below-64-bits"),
    pytest.param(lambda c, ix: ix.train(n_lists=10**30), TypeError,
                 f"n_lists must be 0 (automatic) or a positive integer, not {10**30} "
                 "(above 18446744073709551615)", id="n-lists-past-64-bits"),
    pytest.param(lambda c, ix: nv.IndexIVFFlat(2**64), TypeError,
                 "dimension must be 0 (set by the first upsert) or a positive integer, not "
                 "18446744073709551616 (above 18446744073709551615)", id="dimension-past-64-bits"),
    # A dimension the stored configuration cannot hold, named with the limit.
    pytest.param(lambda c, ix: c.create_index(unique_name(), KEY, nv.IndexIVFFlat(10**12)),
                 ValueError, "Vector dimension cannot exceed 4294967295 (given 1000000000000).",
                 id="dimension-past-32-bits"),
    # A logger of another class keeps the exception of a failed conversion.
    pytest.param(lambda c, ix: c.create_index(unique_name(), KEY, logger="x"), ValueError,
                 "logger must be a Logger or None, not str", id="logger-create"),
    pytest.param(lambda c, ix: c.load_index(ix.index_name(), KEY, logger=42), RuntimeError,
                 "logger must be a Logger or None, not int", id="logger-load"),
    pytest.param(lambda c, ix: ix.upsert(np.array(["a", "b\ud800"]), np.ones((2, 4), np.float32)),
                 ValueError, "ids[1] cannot be encoded as UTF-8 (it holds a lone surrogate)",
                 id="ids-array-lone-surrogate"),
    pytest.param(lambda c, ix: ix.upsert(["a", "b"], np.ones((2, 0), np.float32)), ValueError,
                 "The vectors provided are empty (dimension 0): a vector needs at least one value.",
                 id="vectors-of-no-values"),
    pytest.param(lambda c, ix: c.create_index(unique_name(), KEY, nv.IndexIVFFlat())
                 .upsert(["a", "b"], np.ones((2, 0), np.float32)), ValueError,
                 "The vectors provided are empty (dimension 0): a vector needs at least one value.",
                 id="first-vectors-of-no-values"),
    pytest.param(lambda c, ix: ix.query(np.ones((2, 0), np.float32)), ValueError,
                 "The vectors provided are empty (dimension 0): a vector needs at least one value.",
                 id="queries-of-no-values"),
]


@pytest.mark.parametrize("call, error, fragment", BAD_INPUTS)
def test_bad_inputs_name_the_argument(memory_client, call, error, fragment):
    index = memory_client.create_index(unique_name(), KEY, nv.IndexIVFFlat(4))
    index.upsert([{"id": "kept", "vector": V, "metadata": {"g": 2}}])
    with pytest.raises(error) as raised:
        call(memory_client, index)
    assert type(raised.value) is error
    assert fragment in str(raised.value)
    assert "At:" not in str(raised.value) and "incompatible" not in str(raised.value)
    assert index.list_ids() == ["kept"]


def test_filter_that_is_not_an_object_on_a_trained_index(trained):
    index, vectors = trained
    with pytest.raises(ValueError, match="Invalid filter: the operands of"):
        index.query(vectors[0], filters={"$and": "x"})


def test_a_regex_that_would_stall_a_query_is_stopped(memory_client):
    # Counted repeats as long as a pattern allows, over long texts that never
    # match: the automaton meets a new state at nearly every byte. Stopped by
    # the work budget of the query, naming the operator.
    index = memory_client.create_index(unique_name(), KEY, nv.IndexIVFFlat(4))
    text = ("a" * 4899 + " ") * 10
    index.upsert([{"id": f"i{i}", "vector": V, "metadata": {"f": text}} for i in range(200)])
    with pytest.raises(ValueError, match=r"^\$regex pattern '\[a-z\]\{4900\}' needs more work"):
        index.query(V, top_k=5, filters={"f": {"$regex": "[a-z]{4900}"}})
    # Inside the budget: a short pattern on the same texts, and the long one
    # on one of them.
    assert len(index.query(V, top_k=5, filters={"f": {"$regex": "[a-z]{4}"}})) == 5
    index.delete([f"i{i}" for i in range(1, 200)])
    assert index.query(V, top_k=5, filters={"f": {"$regex": "[a-z]{4900}"}}) == []
