"""An index deleted and created again under its name and key, with the same
items, trained as often, stores none of the list tokens of the one before:
snapshots of the store taken in both lives share no token key, so they
neither link the items that held one list position in both nor give that
position's pad. Looked at in the stores themselves, on Redis and PostgreSQL
(RocksDB: tests/api/retrained_lists_test.cc)."""
import subprocess

import numpy as np
import pytest

import nivoradb_core as nv
from conftest import KEY, clustered, unique_name
from test_change_log import store_config
from test_index_deletion import own_redis  # noqa: F401 - every hash on it is the test's
from test_readme import says

ITEMS = 10_000
DIM = 8

# The list tokens on the whole server, as "<hash>/<field>" in hex: the hash
# values of exactly 8 bytes whose upper half is not zero (the maps' version
# items are small counts). Read by the server itself: names are binary.
REDIS_TOKENS = (
    "local out = {} "
    "local hex = function(s) return (string.gsub(s, '.', function(c) "
    "return string.format('%02x', string.byte(c)) end)) end "
    "for _, h in ipairs(redis.call('KEYS', '*')) do "
    "if redis.call('TYPE', h).ok == 'hash' then "
    "local kv = redis.call('HGETALL', h) "
    "for i = 1, #kv, 2 do local v = kv[i + 1] "
    "if #v == 8 and string.sub(v, 5, 8) ~= string.char(0, 0, 0, 0) then "
    "table.insert(out, hex(h) .. '/' .. hex(kv[i])) end end end end "
    "return out")


@pytest.fixture(params=["redis", "postgres"])
def store(request):
    """(DBConfig arguments of the index, config and items locations, the
    list tokens they hold)"""
    if request.param == "redis":
        server = request.getfixturevalue("own_redis")
        db = [{"location": "redis", "connection_string": server.connection_string(),
               "table_name": f"t{kind}"} for kind in range(3)]

        def tokens():
            done = subprocess.run(["redis-cli", "--raw", "-p", str(server.port), "EVAL",
                                   REDIS_TOKENS, "0"], capture_output=True, text=True,
                                  timeout=60, check=True)
            return set(done.stdout.split())
        return db, tokens
    db, server = store_config("postgres", request)

    def tokens():
        found = set()
        for d in db:
            tables = server.sql("SELECT tablename FROM pg_tables WHERE tablename LIKE "
                                f"'{d['table_name']}%'").split()
            for table in tables:
                if "value" not in server.sql(f"SELECT column_name FROM information_schema"
                                             f".columns WHERE table_name = '{table}'").split():
                    continue
                found |= set(server.sql(
                    f"SELECT index_name || '/' || key FROM {table} WHERE length(value) = 8 "
                    "AND substring(value from 5 for 4) <> '\\x00000000'::bytea").split())
        return found
    return db, tokens


def test_a_recreated_index_shares_no_list_token_with_the_deleted_one(store):
    says("and an index this release creates shares no key of any store with an index deleted "
         "before it under the same name and key (entries, location records, vector rows and the "
         "rest): every id and sub-key it derives is salted by its creation.")
    db, tokens = store
    client = nv.Client("test", *[nv.DBConfig(**d) for d in db])
    name = unique_name("recreated")
    ids = [str(i) for i in range(ITEMS)]
    vectors = clustered(ITEMS, DIM)

    def live():
        """Every token one life of the index stored: untrained, then trained."""
        index = client.create_index(name, KEY, nv.IndexIVFFlat(DIM))
        index.upsert(ids, vectors)
        untrained = tokens()
        index.train(n_lists=16, max_iters=3)
        assert index.is_trained()
        trained = tokens()
        assert len(untrained) == len(trained) == ITEMS
        index.delete_index()
        assert not tokens()
        return untrained | trained

    before = live()
    after = live()
    assert len(before & after) == 0
