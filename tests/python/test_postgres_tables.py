"""PostgreSQL tables that several processes make at once: each process opens
its Client, and each table is made once, with its primary key."""
import subprocess
import sys
import textwrap
import uuid

PROCESSES = 4
ROUNDS = 5

# Opens a Client on the tables named on the command line once told to go
# (a line on standard input), then prints "opened" or the error.
OPENER = textwrap.dedent("""
    import sys
    import nivoradb_core as nv
    dsn, items, config = sys.argv[1:4]
    item_db = nv.DBConfig("postgres", table_name=items, connection_string=dsn)
    config_db = nv.DBConfig("postgres", table_name=config, connection_string=dsn)
    print("ready", flush=True)
    sys.stdin.readline()
    try:
        nv.Client("test", item_db, config_db, item_db)
        print("opened", flush=True)
    except Exception as e:
        print("failed:", e, flush=True)
""")


def open_at_once(dsn, items, config):
    """What each of PROCESSES processes, released together, printed."""
    children = [subprocess.Popen([sys.executable, "-c", OPENER, dsn, items, config],
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                 stderr=subprocess.DEVNULL, text=True)
                for _ in range(PROCESSES)]
    try:
        for child in children:
            assert child.stdout.readline().strip() == "ready"
        for child in children:
            child.stdin.write("go\n")
            child.stdin.flush()
        return [child.communicate(timeout=60)[0].strip() for child in children]
    finally:
        for child in children:
            if child.poll() is None:
                child.kill()
                child.wait(timeout=10)


def test_processes_opening_clients_at_once_make_each_table_once(postgres_server):
    dsn = postgres_server.connection_string()
    for _ in range(ROUNDS):
        stem = "t_race_" + uuid.uuid4().hex[:10]
        items, config = stem, stem + "_config"
        assert open_at_once(dsn, items, config) == ["opened"] * PROCESSES
        # One table each, of the right kind, with its primary key.
        tables = postgres_server.sql(
            f"SELECT c.relname || ':' || i.indisprimary FROM pg_class c JOIN pg_index i ON "
            f"i.indrelid = c.oid WHERE c.relname IN ('{items}', '{config}')")
        assert sorted(tables.split()) == sorted([f"{items}:true", f"{config}:true"])
