"""The type stubs shipped in the package (python/nivoradb_core/__init__.pyi
and py.typed) are what scripts/stubs.py generates from the module, agree
with the module at run time (mypy's stubtest), and let a type checker accept
the examples and refuse calls the module refuses."""
import os
import pathlib
import subprocess
import sys
import textwrap

import pytest

import nivoradb_core as nv

ROOT = pathlib.Path(__file__).resolve().parents[2]
PACKAGE = ROOT / "python" / "nivoradb_core"


def run(args, tmp, **kw):
    # MYPYPATH puts the stubs of this checkout ahead of the installed ones.
    env = dict(os.environ, MYPYPATH=str(ROOT / "python"))
    return subprocess.run([sys.executable, *args], capture_output=True, text=True, cwd=tmp,
                          env=env, timeout=300, **kw)


@pytest.fixture(scope="module")
def mypy_cache(tmp_path_factory):
    return tmp_path_factory.mktemp("mypy_cache")


def mypy(paths, tmp, cache):
    return run(["-m", "mypy", "--cache-dir", str(cache), "--no-error-summary", *map(str, paths)], tmp)


def check_strictly_and_run(source, name, tmp, cache):
    """source passes mypy --strict with the stubs, and runs."""
    checked = tmp / name
    checked.write_text(source)
    done = mypy(["--strict", checked], tmp, cache)
    assert done.returncode == 0, done.stdout + done.stderr
    done = run([str(checked)], tmp)
    assert done.returncode == 0, done.stderr


def test_stubs_are_generated_from_the_module(tmp_path):
    assert (PACKAGE / "py.typed").is_file()
    done = run([str(ROOT / "scripts" / "stubs.py"), "--check"], tmp_path)
    assert done.returncode == 0, done.stderr


def test_stubtest_finds_the_stubs_true_to_the_module(tmp_path, mypy_cache):
    # pybind11 classes have pybind11's own metaclass, and a class without a
    # constructor inherits one that only raises TypeError; nothing else is
    # excused.
    classes = [name for name in nv.__all__ if isinstance(getattr(nv, name), type)]
    excused = [f"nivoradb_core.{name}" for name in classes]
    excused += [f"nivoradb_core.{name}.__init__" for name in classes
                if type(vars(getattr(nv, name))["__init__"]).__name__ == "wrapper_descriptor"]
    allowlist = tmp_path / "allowlist.txt"
    allowlist.write_text("\n".join(excused) + "\n")
    assert len(excused) == len(classes) + 3  # Logger, IndexConfig, EncryptedIndex
    done = run(["-m", "mypy.stubtest", "nivoradb_core", "--allowlist", str(allowlist)], tmp_path)
    assert done.returncode == 0, done.stdout + done.stderr


def test_examples_type_check(tmp_path, mypy_cache):
    done = mypy(sorted((ROOT / "examples").glob("*.py")), tmp_path, mypy_cache)
    assert done.returncode == 0, done.stdout + done.stderr


REFUSED = {
    "nv.GPUConfig(query=True)": 'Unexpected keyword argument "query"',
    'nv.set_working_dir(path="x")': 'Unexpected keyword argument "path"',
    'nv.DBConfig("memory").location': 'has no attribute "location"',
    'nv.IndexIVFSQ(sq_bits=None)': "incompatible type",
    'nv.Logger.instance().configure(level=1)': "incompatible type",
    'client.create_index("i", b"k" * 32, nv.IndexIVF(4)).train(tolerance="x")': "incompatible type",
    'client.create_index("i", b"k" * 32, nv.IndexIVF(4)).upsert(items=[])': 'Unexpected keyword argument "items"',
    # No constructor: objects of these classes come from the module.
    "nv.Logger()": 'Missing named argument "_no_constructor"',
    "nv.EncryptedIndex()": 'Missing named argument "_no_constructor"',
    "nv.IndexConfig()": 'Missing named argument "_no_constructor"',
    # A str where a list of str is asked is refused whole at run time.
    'client.load_index("i", b"k" * 32).get("id1")': "incompatible type",
    'client.load_index("i", b"k" * 32).delete("id1")': "incompatible type",
    'client.load_index("i", b"k" * 32).get(["id1"], include="vector")': "incompatible type",
    'client.load_index("i", b"k" * 32).query([1.0], include="metadata")': "No overload variant",
    # Vectors and ids come as lists or arrays, never as tuples; items as a
    # list; a key as bytes or 32 integers; a logger as a Logger.
    'client.load_index("i", b"k" * 32).query((1.0, 2.0))': "No overload variant",
    'client.load_index("i", b"k" * 32).query(([1.0], [2.0]))': "No overload variant",
    'client.load_index("i", b"k" * 32).upsert(5)': "No overload variant",
    'client.load_index("i", b"k" * 32).upsert(("a",), np.ones((1, 4), np.float32))':
        "No overload variant",
    'client.create_index("i", 5)': "incompatible type",
    'client.load_index("i", 5)': "incompatible type",
    'client.create_index("i", b"k" * 32, logger="x")': "incompatible type",
}


def test_type_checker_refuses_what_the_module_refuses(tmp_path, mypy_cache):
    lines = ["import numpy as np", "import nivoradb_core as nv",
             'client = nv.Client("k", nv.DBConfig("memory"), nv.DBConfig("memory"), nv.DBConfig("memory"))']
    first = len(lines) + 1
    lines += list(REFUSED)
    source = tmp_path / "refused.py"
    source.write_text("\n".join(lines) + "\n")
    done = mypy([source], tmp_path, mypy_cache)
    for number, (call, message) in enumerate(REFUSED.items(), start=first):
        errors = [line for line in done.stdout.splitlines() if line.startswith(f"refused.py:{number}: error")]
        assert any(message in line for line in errors), (call, done.stdout)


def test_type_checker_accepts_what_the_module_accepts(tmp_path, mypy_cache):
    # Every collection of ids that a type can tell from a str, keys as any
    # sequence or array of 32 integers, items as a list of dicts: checked
    # strictly, then run. (A variable typed Sequence[str] stays refused: a
    # str is one, and a str is refused whole.)
    source = textwrap.dedent("""
        import collections
        import numpy as np
        import nivoradb_core as nv

        def ids_of(items: "list[nv._Item]") -> list[str]:
            return sorted(item["id"] for item in items)

        db = nv.DBConfig("threadsafememory")
        client = nv.Client("k", db, db, db)
        index = client.create_index("accepted", bytearray(range(1, 33)), nv.IndexIVFFlat(2),
                                    logger=nv.Logger.instance())
        items = [{"id": "a", "vector": [1.0, 0.0], "metadata": {"k": 1}}]
        index.upsert(items)
        index.upsert(np.array(["b", "c", "d"]), np.ones((3, 2), dtype=np.float32))
        index.upsert([b"e"], np.ones((1, 2), dtype=np.float32))
        index.upsert([bytearray(b"f")], np.ones((1, 2), dtype=np.float32))
        index.upsert(["g", b"h", bytearray(b"i")], np.ones((3, 2), dtype=np.float32))
        assert ids_of(index.get(collections.deque(["a", "b"]))) == ["a", "b"]
        in_array = index.get(np.array(["a", "b"]), include=collections.deque(["vector"]))
        assert ids_of(in_array) == ["a", "b"]
        assert ids_of(index.get({"a", "b"}, include={"metadata"})) == ["a", "b"]
        assert ids_of(index.get(i for i in "ab")) == ["a", "b"]
        assert ids_of(index.get({"a": 1, "b": 2}.keys())) == ["a", "b"]
        index.delete(np.array(["c"]))
        index.delete(collections.deque(["d"]))
        assert sorted(index.list_ids()) == ["a", "b", "e", "f", "g", "h", "i"]
        for key in (list(range(1, 33)), tuple(range(1, 33)), bytes(range(1, 33))):
            assert client.load_index("accepted", key).index_name() == "accepted"
        assert client.load_index("accepted", np.arange(1, 33, dtype=np.uint8)).dimension == 2
        assert len(index.query([[1, 0], [0, 1]])) == 2
        assert len(index.query([np.ones(2, dtype=np.float64)], top_k=1)) == 1
        index.delete_index()
    """)
    check_strictly_and_run(source, "accepted.py", tmp_path, mypy_cache)


def test_results_have_the_types_they_are_returned_with(tmp_path, mypy_cache):
    # The dicts are private to the stub (named in quotes); the file is also run,
    # so the values are what the types say.
    source = textwrap.dedent("""
        import typing
        import numpy as np
        import nivoradb_core as nv

        db = nv.DBConfig("memory")
        index = nv.Client("k", db, db, db).create_index("typed", bytes(range(1, 33)), nv.IndexIVFFlat(2))
        index.upsert([{"id": "a", "vector": [1.0, 0.0], "contents": "text", "metadata": {"k": 1}}])
        hits = index.query([1.0, 0.0])
        typing.assert_type(hits, list[nv._QueryResult])
        assert isinstance(hits[0]["distance"], float) and hits[0]["metadata"] == {"k": 1}
        batch = index.query([[1.0, 0.0], [0.0, 1.0]])
        typing.assert_type(batch, list[nv._QueryResult] | list[list[nv._QueryResult]])
        assert isinstance(batch[0], list)
        typing.assert_type(index.query(np.ones((1, 2), dtype=np.float32)),
                           list[nv._QueryResult] | list[list[nv._QueryResult]])
        # One vector as a NumPy array, typed as the README says.
        single = typing.cast(list[nv._QueryResult], index.query(np.ones(2, dtype=np.float32)))
        assert [hit["id"] for hit in single] == ["a"]
        assert index.get(("a",), include=("metadata",))[0]["metadata"] == {"k": 1}
        item = index.get(["a"])[0]
        typing.assert_type(item["contents"], bytes)
        assert item["contents"] == b"text" and item["vector"] == [1.0, 0.0]
        config = index.index_config()
        typing.assert_type(config["n_lists"], int)
        assert config["index_type"] == "ivfflat"
    """)
    check_strictly_and_run(source.replace("nv._QueryResult", '"nv._QueryResult"'), "typed.py",
                           tmp_path, mypy_cache)


def test_the_readme_way_to_type_one_vector_passes_strict_checking(tmp_path, mypy_cache):
    readme = (ROOT / "README.md").read_text()
    section = readme[readme.index("## Type information"):]
    snippet = section[section.index("```python\n") + 10:section.index("```\n", section.index("```python"))]
    source = textwrap.dedent("""
        import numpy as np
        import nivoradb_core as nivora
        db = nivora.DBConfig("memory")
        index = nivora.Client("k", db, db, db).create_index("t", bytes(range(1, 33)), nivora.IndexIVFFlat(4))
        index.upsert([{"id": "a", "vector": [1.0, 0.0, 0.0, 0.0]}])
        vector = np.random.rand(4).astype(np.float32)
    """) + snippet + "ids: list[str] = [hit['id'] for hit in hits]\nassert ids == ['a']\n"
    check_strictly_and_run(source, "single.py", tmp_path, mypy_cache)
