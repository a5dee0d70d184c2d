"""Run by test_forks.py in a fresh interpreter, as `python forked_endings.py
'<json>'`: opens a client and indexes on one location, forks one child for
each way a process may end, and prints a JSON report of how each ended.

The argument holds "location" and "own_location" (three [location, table,
connection] triples: the parent's, and those of a client a child opens for
itself), "busy" (a thread of the parent writes and reads through the client
while it forks) and "folder" (a RocksDB folder the parent must still hold
once its children ended, or null).

A child that has not ended CHILD_DEADLINE seconds after its fork is killed
and reported so. After its children the parent writes and reads through its
indexes; any failure there ends the script with an error. How long the
parent itself takes to end is its caller's to bound."""
import atexit
import gc
import json
import os
import subprocess
import sys
import threading
import time
import uuid

import numpy as np

import nivoradb_core as nv

CHILD_DEADLINE = 20  # seconds
KEY = bytes(range(1, 33))
DIM = 8
ARGS = json.loads(sys.argv[1])


def open_client(location):
    return nv.Client("test", *[nv.DBConfig(*triple) for triple in location])


def new_index(of_client):
    return of_client.create_index(f"fork-{uuid.uuid4().hex[:12]}", KEY, nv.IndexIVFFlat(DIM))


def items(prefix, n, seed):
    vectors = np.random.default_rng(seed).standard_normal((n, DIM)).astype(np.float32)
    return [{"id": f"{prefix}{i}", "vector": vectors[i], "metadata": {"n": i}} for i in range(n)]


def write_and_read(through, prefix, seed):
    """Writes a few items through an index and reads them back."""
    batch = items(prefix, 5, seed)
    through.upsert(batch)
    got = {g["id"]: g["metadata"] for g in through.get([item["id"] for item in batch])}
    if got != {item["id"]: item["metadata"] for item in batch}:
        raise AssertionError(f"{prefix}: read back {got}")


# The objects a child inherits: plain globals, which interpreter shutdown
# drops, and an index that only a reference cycle holds, which only the
# garbage collector frees.
client = open_client(ARGS["location"])
index = new_index(client)
cycle = {"index": new_index(client)}
cycle["self"] = cycle
write_and_read(index, "before-", 1)
write_and_read(cycle["index"], "before-", 1)


def drop_objects():
    global client, index, cycle
    del index
    del cycle
    del client
    gc.collect()


def own_client_then_exit():
    write_and_read(new_index(open_client(ARGS["own_location"])), "own-", 2)
    sys.exit(0)


def inherited_used_then_exit():
    # Refused at once, even where a thread of the parent was inside a call
    # at the fork.
    for use in (lambda: new_index(client), lambda: write_and_read(index, "child-", 6)):
        try:
            use()
        except (RuntimeError, ValueError) as e:
            if "was opened in another process" not in str(e):
                raise
        else:
            raise AssertionError("an inherited object was used in a child")
    sys.exit(0)


# How a child leaves; a way that returns leaves by the end of the script.
WAYS = {
    "sys.exit": lambda: sys.exit(0),
    "end of script": lambda: None,
    "atexit": lambda: (atexit.register(drop_objects), sys.exit(0)),
    "del and gc": lambda: (drop_objects(), os._exit(0)),
    "os._exit": lambda: os._exit(0),
    "own client, then sys.exit": own_client_then_exit,
    "inherited objects used, then sys.exit": inherited_used_then_exit,
}


class Busy:
    """A thread that writes, reads, queries and opens indexes through the
    client until stopped: the forks find it in the middle of its calls."""

    def __init__(self):
        self.index = new_index(client)
        self.stop = threading.Event()
        self.rounds = 0
        self.error = None
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()
        deadline = time.monotonic() + 30
        while self.rounds < 2 and self.error is None and time.monotonic() < deadline:
            time.sleep(0.01)

    def run(self):
        # Made once, so that the thread spends its time in the library.
        batches = [items(f"busy{n}-", 500, 100 + n) for n in range(4)]
        try:
            while not self.stop.is_set():
                batch = batches[self.rounds % len(batches)]
                self.index.upsert(batch)
                self.index.query(batch[0]["vector"], top_k=3)
                self.index.get([item["id"] for item in batch[:5]])
                if self.rounds % 5 == 0:
                    new_index(client)  # with telemetry on, sends an event
                self.rounds += 1
        except BaseException as e:  # noqa: BLE001 - reported by finish()
            self.error = f"{type(e).__name__}: {e}"

    def finish(self):
        self.stop.set()
        self.thread.join(60)
        if self.thread.is_alive():
            raise AssertionError("the busy thread did not stop")
        if self.error is not None or self.rounds < 2:
            raise AssertionError(f"the busy thread failed: {self.error} after {self.rounds}")


def wait_for(children):
    """{way: {"code": exit code or None when killed, "seconds": ...}}."""
    ended = {}
    while len(ended) < len(children):
        for way, (pid, forked_at) in children.items():
            if way in ended:
                continue
            waited, status = os.waitpid(pid, os.WNOHANG)
            if waited == 0 and time.monotonic() - forked_at > CHILD_DEADLINE:
                os.kill(pid, 9)
                os.waitpid(pid, 0)
                ended[way] = {"code": None, "seconds": CHILD_DEADLINE}
            elif waited != 0:
                ended[way] = {"code": os.waitstatus_to_exitcode(status),
                              "seconds": round(time.monotonic() - forked_at, 2)}
        time.sleep(0.01)
    return ended


def folder_refusal(folder):
    """What a new Client on the folder is told by another process."""
    probe = ("import nivoradb_core as nv\n"
             f"db = nv.DBConfig('rocksdb', connection_string={folder!r})\n"
             "try:\n    nv.Client('test', db, db, db)\n    print('opened')\n"
             "except RuntimeError as e:\n    print(e)\n")
    return subprocess.run([sys.executable, "-c", probe], capture_output=True, text=True,
                          timeout=60).stdout.strip()


def main():
    """The report in the parent; None in a child that leaves by returning."""
    busy = Busy() if ARGS["busy"] else None
    sys.stdout.flush()
    children = {}
    for way, leave in WAYS.items():
        pid = os.fork()
        if pid == 0:
            leave()
            return None
        children[way] = (pid, time.monotonic())
    report = {"children": wait_for(children)}
    write_and_read(index, "after-", 3)
    write_and_read(cycle["index"], "after-", 4)
    if busy is not None:
        busy.finish()
        write_and_read(busy.index, "busy-after-", 5)
    if ARGS["folder"] is not None:
        report["refusal"] = folder_refusal(ARGS["folder"])
    report["parent"] = os.getpid()
    return report


report = main()
if report is not None:
    print(json.dumps(report), flush=True)
