"""The database as a mutable mapping of bytes to bytes."""

import collections.abc

import pytest
import vorn
from conftest import EXAMPLE, make_db, pairs_of


def test_is_a_mutable_mapping(db):
    assert isinstance(db, collections.abc.MutableMapping)


def test_pairs_round_trip_through_every_way_of_reading(path):
    # Enough pairs for many splits, and for the key iterator to take the
    # file's count on its way (it does past 4096 keys).
    pairs = pairs_of(5000)
    make_db(path, pairs)
    with vorn.open(path) as db:
        assert len(db) == len(pairs)
        keys = db.keys()
        assert type(keys) is list
        assert sorted(keys) == sorted(pairs)
        assert list(db) == keys
        assert db.values() == [pairs[k] for k in keys]
        assert db.items() == [(k, pairs[k]) for k in keys]
        assert all(db[k] == v for k, v in pairs.items())
        assert all(k in db for k in pairs)
        assert dict(db) == pairs


@pytest.mark.parametrize(
    "key, value, stored_key, stored_value",
    [
        (b"k", b"v", b"k", b"v"),
        ("k\u00e9", "caf\u00e9", "k\u00e9".encode(), "caf\u00e9".encode()),
        (bytearray(b"ba"), memoryview(b"mv"), b"ba", b"mv"),
        (b"", b"empty key", b"", b"empty key"),
        (b"empty value", b"", b"empty value", b""),
        (b"", b"", b"", b""),
    ],
)
def test_keys_and_values_are_stored_as_bytes(db, key, value, stored_key, stored_value):
    db[key] = value
    assert db[stored_key] == stored_value
    assert db[key] == stored_value
    assert db.keys() == [stored_key]
    assert stored_key in db and key in db


@pytest.mark.parametrize("bad", [1, None, 1.5, ("t",), ["l"]])
def test_other_types_are_refused(db, bad):
    with pytest.raises(TypeError):
        db[bad] = b"v"
    with pytest.raises(TypeError):
        db[b"k"] = bad
    with pytest.raises(TypeError):
        db[bad]
    assert len(db) == 0


def test_absent_keys(db):
    assert not db
    db[b"here"] = b"1"
    assert db
    with pytest.raises(KeyError) as caught:
        db[b"absent"]
    assert caught.value.args == (b"absent",)
    with pytest.raises(KeyError):
        del db[b"absent"]
    assert b"absent" not in db
    assert db.get(b"absent") is None
    assert db.get(b"absent", 7) == 7
    assert db.get(b"here", 7) == b"1"


def test_replace_delete_and_the_mixin_methods(db):
    db[b"a"] = b"1"
    db[b"a"] = b"2"
    assert db[b"a"] == b"2" and len(db) == 1
    assert db.setdefault(b"a", b"x") == b"2"
    assert db.setdefault(b"b") == b"" and db[b"b"] == b""
    assert db.setdefault(b"c", "three") == b"three" == db[b"c"]
    db.update({b"d": b"4", "e": "5"})
    assert db.pop(b"d") == b"4" and b"d" not in db
    assert db.pop(b"d", None) is None
    del db[b"e"]
    assert db == {b"a": b"2", b"b": b"", b"c": b"three"}
    key, value = db.popitem()
    assert key not in db and len(db) == 2
    db.clear()
    assert len(db) == 0 and db.keys() == [] and list(db) == []


def test_a_reader_cannot_change_the_file(path):
    make_db(path, {b"k": b"v"})
    with vorn.open(path, "r") as db:
        with pytest.raises(vorn.error) as caught:
            db[b"k"] = b"w"
        assert caught.value.errno == vorn.E_READER_STORE
        with pytest.raises(vorn.error) as caught:
            del db[b"k"]
        assert caught.value.errno == vorn.E_READER_DELETE
        assert db[b"k"] == b"v"


def test_changes_end_iterations_begun_before_them(db):
    db.update({b"a": b"1", b"b": b"2", b"c": b"3"})
    keys = iter(db)
    next(keys)
    db[b"d"] = b"4"
    with pytest.raises(RuntimeError):
        next(keys)
    # keys() is a list: the way to change the database while going over it.
    for key in db.keys():
        del db[key]
    assert len(db) == 0


def test_a_closed_database_raises_vorn_error(path):
    db = vorn.open(path, "c")
    db[b"k"] = b"v"
    keys = iter(db)
    db.close()
    db.close()  # closing again does nothing
    for use in [
        lambda: db[b"k"],
        lambda: db.__setitem__(b"k", b"v"),
        lambda: b"k" in db,
        lambda: len(db),
        lambda: iter(db),
        lambda: next(keys),
        db.keys,
        db.items,
        db.sync,
        db.stat,
        db.check,
        lambda: db.dump(path.with_suffix(".dump")),
    ]:
        with pytest.raises(vorn.error, match="closed"):
            use()
    assert "closed" in repr(db)


def test_context_manager_closes(path):
    with vorn.open(path, "c") as db:
        db[b"k"] = b"v"
        assert repr(db) == f"<vorn.Database {str(path)!r}, flag 'c'>"
    with pytest.raises(vorn.error):
        db[b"k"]
    with pytest.raises(vorn.error):
        with db:
            pass


def test_the_bundled_example():
    with vorn.open(EXAMPLE) as db:
        assert len(db) == 305
        assert db[b"item-042"] == b"blue triangle, size 4; note 0; note 1"
        assert len(db.keys()) == 305
