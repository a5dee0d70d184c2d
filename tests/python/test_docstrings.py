"""Every example in the module's docstrings runs as written.

The examples are doctests. They run against a client on the process-wide
in-process store, with these names at hand: every public name of the module,
`np`, `key` (a 32-byte index key), `client` and `index` (an IVFFlat index of
dimension 4 holding id1, id2 and id3, described in `filled_index`). Indexes
an example creates are deleted afterwards.
"""
import doctest
import inspect
import re

import numpy as np
import pytest

import nivoradb_core as nv
from conftest import KEY, unique_name

EXAMPLE_HEADING = re.compile(r"^\s*Examples?:\s*$", re.M)


def documented():
    """(name, docstring) of the module, its functions and classes, and of
    every member each class defines itself."""
    found = [("nivoradb_core", nv.__doc__)]
    for name in nv.__all__:
        obj = getattr(nv, name)
        found.append((name, obj.__doc__))
        if isinstance(obj, type):
            for member in vars(obj):
                static = inspect.getattr_static(obj, member)
                doc = static.__doc__ if isinstance(static, property) else getattr(obj, member).__doc__
                found.append((f"{name}.{member}", doc))
    return [(name, doc) for name, doc in found if doc]


DOCUMENTED = documented()
WITH_EXAMPLES = [(name, doc) for name, doc in DOCUMENTED if ">>>" in doc]


def filled_index(client):
    index = client.create_index(unique_name("doc"), KEY, nv.IndexIVFFlat(4))
    index.upsert([
        {"id": "id1", "vector": [1, 0, 0, 0], "contents": "first", "metadata": {"tag": "x", "price": 5}},
        {"id": "id2", "vector": [0, 3, 0, 0], "contents": "second", "metadata": {"tag": "y", "price": 20}},
        {"id": "id3", "vector": [1, 1, 0, 0]},
    ])
    return index


@pytest.fixture
def doc_globals():
    location = nv.DBConfig("threadsafememory")
    client = nv.Client("your_api_key", location, location, location)
    before = set(client.list_indexes())
    names = {name: getattr(nv, name) for name in nv.__all__}
    yield names | {"np": np, "key": KEY, "client": client, "index": filled_index(client)}
    for name in set(client.list_indexes()) - before:
        client.load_index(name, KEY).delete_index()


def test_every_example_section_is_a_doctest():
    plain = [name for name, doc in DOCUMENTED
             if EXAMPLE_HEADING.search(doc) and ">>>" not in doc[EXAMPLE_HEADING.search(doc).end():]]
    assert plain == []
    assert len(WITH_EXAMPLES) >= 15


@pytest.mark.parametrize("name,doc", WITH_EXAMPLES, ids=[name for name, _ in WITH_EXAMPLES])
def test_docstring_examples_run(name, doc, doc_globals):
    test = doctest.DocTestParser().get_doctest(doc, doc_globals, name, None, 0)
    runner = doctest.DocTestRunner(optionflags=doctest.NORMALIZE_WHITESPACE)
    report = []
    result = runner.run(test, out=report.append, clear_globs=False)
    assert result.attempted > 0
    assert result.failed == 0, "".join(report)


# Statements each docstring must make, as the module behaves (the README says
# the same, and tests/python/test_readme.py shows it).
STATEMENTS = [
    ("Client.__init__", "ValueError: If a DBConfig lacks what its location needs, a Redis "
                        "connection string is malformed"),
    ("EncryptedIndex.get_num_vectors", "an ID written 5 times counts 5"),
    ("EncryptedIndex.train", "with fewer, train logs a WARNING and returns without training "
                             "and without raising, before n_lists is looked at"),
    ("EncryptedIndex.query", "no effect on a single query"),
    ("EncryptedIndex.query", "one number for the whole batch, chosen from all its queries"),
    ("EncryptedIndex.query", 'Distances are returned whether or not "distance" is named; other '
                             "names are ignored"),
    ("EncryptedIndex.query", 'typing.cast("list[nivoradb_core._QueryResult]", index.query(vector))'),
    ("EncryptedIndex.query_numpy", "no effect on a single query"),
    ("EncryptedIndex.query_numpy", "batch=True needs a 2-D array"),
    ("EncryptedIndex.get", 'Other names are ignored (include=["vectors"] returns only the IDs)'),
    ("EncryptedIndex.upsert", "bytes that are not, or a str holding a lone surrogate, are refused"),
    ("EncryptedIndex.upsert", "integers give their decimal text, any other dtype the str() of "
                              "each element of tolist(), so float32 0.1 gives "
                              '"0.10000000149011612"'),
    ("EncryptedIndex.get", "one per stored ID in the order asked (an ID asked twice comes "
                           "twice); IDs not stored get none"),
    ("EncryptedIndex.query", "The operands of a filter are examined only on items that have "
                             "their field: until one has, a bad one raises nothing."),
    ("EncryptedIndex.query_numpy", "the message names its type, dtype or layout"),
    ("Client.list_indexes", 'one of "memory" lists none, not even the indexes this client '
                            "created there"),
]


@pytest.mark.parametrize("name, fragment", STATEMENTS)
def test_docstrings_say_what_the_module_does(name, fragment):
    doc = dict(DOCUMENTED)[name]
    assert " ".join(fragment.split()) in " ".join(doc.split()), doc


def test_raises_sections_name_the_types_of_the_readme_table():
    from test_exception_translation import readme_errors_table
    for method, cells in readme_errors_table().items():
        doc = dict(DOCUMENTED).get(f"EncryptedIndex.{method}") or ""
        if "Raises:" not in doc:
            continue
        raises = doc[doc.index("Raises:"):]
        for error in set().union(*cells) - {None}:
            assert f"{error}:" in raises, (method, error)
