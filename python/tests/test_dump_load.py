"""dump() and load(): the flat dump to and from paths and file objects."""

import io
import os
import subprocess

import pytest
import vorn
from conftest import EXAMPLE, make_db, pairs_of


def vornexport():
    """The build's vornexport (ctest says where)."""
    program = os.environ.get("VORNEXPORT")
    if not program:
        pytest.fail("VORNEXPORT names no program: run these tests through ctest")
    return program


def test_dump_writes_what_vornexport_writes(tmp_path):
    expected = subprocess.run([vornexport(), str(EXAMPLE), "-"], check=True, stdout=subprocess.PIPE).stdout
    with vorn.open(EXAMPLE) as db:
        assert db.dump(tmp_path / "a.dump") == 305
        buffer = io.BytesIO()
        assert db.dump(buffer) == 305
    assert (tmp_path / "a.dump").read_bytes() == expected
    assert buffer.getvalue() == expected


def test_dump_never_overwrites_a_file(tmp_path):
    target = tmp_path / "a.dump"
    target.write_bytes(b"precious")
    with vorn.open(EXAMPLE) as db:
        with pytest.raises(vorn.error) as caught:
            db.dump(target)
    assert caught.value.errno == vorn.E_OPEN
    assert target.read_bytes() == b"precious"


def test_load_stores_what_dump_wrote(tmp_path):
    pairs = pairs_of(3000)
    source = make_db(tmp_path / "source.vorn", pairs)
    with vorn.open(source) as db:
        db.dump(tmp_path / "d.dump")
    with vorn.open(tmp_path / "by-path.vorn", "n") as db:
        assert db.load(tmp_path / "d.dump") == len(pairs)
        assert dict(db.items()) == pairs
    with vorn.open(tmp_path / "by-file.vorn", "n") as db, open(tmp_path / "d.dump", "rb") as f:
        assert db.load(f) == len(pairs)
        assert dict(db.items()) == pairs


def test_load_of_a_stored_key(tmp_path):
    with vorn.open(EXAMPLE) as db:
        db.dump(tmp_path / "d.dump")
    with vorn.open(tmp_path / "db.vorn", "n") as db:
        db.load(tmp_path / "d.dump")
        with pytest.raises(vorn.error) as caught:
            db.load(tmp_path / "d.dump")
        assert caught.value.errno == vorn.E_CANT_REPLACE
        assert "the key of the record at byte 148 is stored already" in caught.value.strerror
        db[b"item-042"] = b"changed"
        assert db.load(tmp_path / "d.dump", replace=True) == 305
        assert db[b"item-042"] != b"changed"


@pytest.mark.parametrize(
    "dump, where",
    [
        (b"no banner here", "at byte 0"),
        (None, "at byte 152"),  # the example's dump cut inside its first record
    ],
)
def test_load_of_what_is_not_a_flat_dump(tmp_path, dump, where):
    if dump is None:
        buffer = io.BytesIO()
        with vorn.open(EXAMPLE) as db:
            db.dump(buffer)
        dump = buffer.getvalue()[:155]
    with vorn.open(tmp_path / "db.vorn", "n") as db:
        with pytest.raises(vorn.error) as caught:
            db.load(io.BytesIO(dump))
        assert caught.value.errno == vorn.E_ILLEGAL_DATA
        assert "not a flat dump" in caught.value.strerror and where in caught.value.strerror


class Failing(io.RawIOBase):
    """A file whose read() and write() fail after a few calls."""

    def __init__(self, calls):
        self.calls = calls

    def readable(self):
        return True

    def writable(self):
        return True

    def read(self, n=-1):
        return self.fail() or b"x" * min(n, 10)

    def write(self, data):
        return self.fail() or len(data)

    def fail(self):
        self.calls -= 1
        if self.calls < 0:
            raise ZeroDivisionError("the file object's own failure")


@pytest.mark.parametrize("calls", [0, 1])
def test_the_file_objects_exception_comes_through(tmp_path, calls):
    pairs = pairs_of(20000)  # more than one piece of the stream
    with vorn.open(make_db(tmp_path / "db.vorn", pairs, block_size=4096), "w") as db:
        with pytest.raises(ZeroDivisionError):
            db.dump(Failing(calls))
        with pytest.raises(ZeroDivisionError):
            db.load(Failing(calls))
        assert len(db) == len(pairs)


def test_dump_and_load_take_binary_files_only(tmp_path):
    with open(tmp_path / "t", "w+") as text:
        text.write("x" * 200)
        text.seek(0)
        with vorn.open(tmp_path / "db.vorn", "n") as db:
            for call in [lambda: db.dump(text), lambda: db.load(text), lambda: db.dump(42), lambda: db.load(42)]:
                with pytest.raises(TypeError):
                    call()
