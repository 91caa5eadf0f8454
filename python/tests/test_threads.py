"""Threads: the GIL is released inside the library, one thread at a time
uses a handle, and the others wait for it without the GIL."""

import io
import threading

import pytest
import vorn
from conftest import make_db, pairs_of


class HeldWrites(io.RawIOBase):
    """A file whose write() waits until it is let go on."""

    def __init__(self):
        self.inside = threading.Event()
        self.go_on = threading.Event()

    def writable(self):
        return True

    def write(self, data):
        self.inside.set()
        assert self.go_on.wait(10)
        return len(data)


def test_a_call_waits_for_the_handle_without_holding_the_gil(tmp_path):
    # A dump of several pieces: between two, the library runs without the
    # GIL and each write() of the file object takes it back.
    pairs = pairs_of(20000)
    key = next(iter(pairs))
    with vorn.open(make_db(tmp_path / "db.vorn", pairs, block_size=4096)) as db:
        target = HeldWrites()
        dumper = threading.Thread(target=db.dump, args=(target,))
        dumper.start()
        assert target.inside.wait(10)
        found = []
        reader = threading.Thread(target=lambda: found.append(db[key]))
        reader.start()
        reader.join(0.2)
        assert reader.is_alive() and not found  # the dump holds the handle
        target.go_on.set()
        # Had the reader held the GIL while it waited, the dump's next
        # write() could never have returned.
        dumper.join(10)
        reader.join(10)
        assert not dumper.is_alive() and not reader.is_alive()
        assert found == [pairs[key]]


def test_a_file_object_that_uses_the_database_it_is_given_to(db):
    db[b"k"] = b"v"

    class Meddling(io.RawIOBase):
        def writable(self):
            return True

        def write(self, data):
            db[b"other"] = b"x"  # the dump holds the handle: refused, never a deadlock

    with pytest.raises(vorn.error, match="in use by a call of this thread"):
        db.dump(Meddling())
    assert dict(db) == {b"k": b"v"}


def test_threads_sharing_a_handle(path):
    def work(n):
        for i in range(300):
            db[b"%d-%d" % (n, i)] = b"%d" % (i * n)
            assert db[b"%d-%d" % (n, i)] == b"%d" % (i * n)
            if i % 3 == 0:
                del db[b"%d-%d" % (n, i)]

    with vorn.open(path, "c", block_size=512) as db:
        threads = [threading.Thread(target=work, args=(n,)) for n in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        expected = {b"%d-%d" % (n, i): b"%d" % (i * n) for n in range(4) for i in range(300) if i % 3}
        assert dict(db.items()) == expected
        assert db.check() == []
