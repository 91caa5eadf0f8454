"""vorn.open: flags, paths, permission bits, block size and the lock."""

import errno
import os
import pathlib

import pytest
import vorn
from conftest import make_db


@pytest.mark.parametrize(
    "flag, exists, stored_after",
    [
        ("r", True, {b"old": b"1"}),
        ("w", True, {b"old": b"1"}),
        ("c", True, {b"old": b"1"}),
        ("c", False, {}),
        ("n", True, {}),
        ("n", False, {}),
        ("cs", False, {}),
    ],
)
def test_flags(path, flag, exists, stored_after):
    if exists:
        make_db(path, {b"old": b"1"})
    with vorn.open(path, flag) as db:
        assert dict(db) == stored_after
        if flag != "r":
            db[b"new"] = b"2"
    with vorn.open(path) as db:
        assert len(db) == len(stored_after) + (flag != "r")


@pytest.mark.parametrize("flag", ["r", "w"])
def test_a_missing_file_is_not_created_by_r_or_w(path, flag):
    with pytest.raises(vorn.error) as caught:
        vorn.open(path, flag)
    e = caught.value
    assert isinstance(e, OSError)
    assert e.errno == vorn.E_OPEN
    assert e.strerror == "File open error: " + os.strerror(errno.ENOENT)
    assert e.filename == str(path)
    assert not path.exists()


def test_n_replaces_whatever_file_is_there(path):
    path.write_bytes(b"not a database at all\n" * 100)
    with pytest.raises(vorn.error) as caught:
        vorn.open(path, "c")
    assert caught.value.errno == vorn.E_MAGIC
    with vorn.open(path, "n") as db:
        assert len(db) == 0
        db[b"k"] = b"v"
    with vorn.open(path) as db:
        assert dict(db) == {b"k": b"v"}


@pytest.mark.parametrize("kind", [str, os.fsencode, pathlib.Path])
def test_path_kinds(tmp_path, kind):
    given = kind(tmp_path / "p.vorn")
    with vorn.open(given, "c") as db:
        db["k"] = "v"
    with vorn.open(given) as db:
        assert db[b"k"] == b"v"
    missing = kind(tmp_path / "missing")
    with pytest.raises(vorn.error) as caught:
        vorn.open(missing)
    assert caught.value.filename == os.fspath(missing)


def test_mode_and_block_size_of_a_new_file(path):
    old = os.umask(0)
    try:
        with vorn.open(path, "c", 0o640, block_size=1024) as db:
            assert db.stat()["block_size"] == 1024
    finally:
        os.umask(old)
    assert path.stat().st_mode & 0o777 == 0o640


@pytest.mark.parametrize("block_size", [1000, 1 << 29])
def test_a_block_size_the_file_cannot_have(path, block_size):
    with pytest.raises(vorn.error) as caught:
        vorn.open(path, "n", block_size=block_size)
    assert caught.value.errno == vorn.E_BLOCK_SIZE


@pytest.mark.parametrize("flag", ["", "x", "rs", "cu", "C"])
def test_unknown_flags(path, flag):
    with pytest.raises(ValueError):
        vorn.open(path, flag)
    assert not path.exists()


def test_the_lock(path):
    make_db(path, {b"k": b"v"})
    with vorn.open(path, "w"):
        for flag, code in [("r", vorn.E_CANT_READ), ("w", vorn.E_CANT_WRITE)]:
            with pytest.raises(vorn.error) as caught:
                vorn.open(path, flag)
            assert caught.value.errno == code
        with vorn.open(path, "r", lock=False) as unlocked:
            assert unlocked[b"k"] == b"v"
    with vorn.open(path, "r") as first, vorn.open(path, "r") as second:
        assert first[b"k"] == second[b"k"]
