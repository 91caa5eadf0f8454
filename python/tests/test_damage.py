"""A damaged file raises vorn.error and never ends the interpreter.

The damage is written into the file's bytes: the header's fields, the
directory and the first live entry of the bucket that directory entry 0
names, as the file format lays them out (little-endian 32-bit integers).
"""

import struct

import pytest
import vorn
from conftest import make_db, pairs_of

PAIRS = pairs_of(300)


class Layout:
    """Where the first live entry and the directory of a database file lie."""

    def __init__(self, data):
        self.dir_offset, self.dir_bytes = struct.unpack_from("<2i", data, 8)
        self.bucket = struct.unpack_from("<i", data, self.dir_offset)[0]
        self.entry = self.bucket + 60
        while struct.unpack_from("<i", data, self.entry)[0] == -1:
            self.entry += 20
        hash_, _, record, key_size = struct.unpack_from("<i4sii", data, self.entry)
        self.hash = hash_
        self.key = bytes(data[record : record + key_size])


def entry_field(offset_in_entry, new_value):
    def damage(data, layout):
        struct.pack_into("<i", data, layout.entry + offset_in_entry, new_value(layout, len(data)))

    return damage


def every_directory_entry(new_value):
    def damage(data, layout):
        for at in range(layout.dir_offset, layout.dir_offset + layout.dir_bytes, 4):
            struct.pack_into("<i", data, at, new_value(len(data)))

    return damage


def bucket_named_twice(data, layout):
    """Runs X..X Y..Y X..X: a traversal from X's first run goes round X, Y,
    X, Y, ... for ever unless it counts."""
    count = layout.dir_bytes // 4
    directory = list(struct.unpack_from("<%di" % count, data, layout.dir_offset))
    x = directory[0]
    run = next(i for i, b in enumerate(directory) if b != x)
    y = directory[run]
    directory = [x] * run + [y] * run + [x] * (count - 2 * run)
    struct.pack_into("<%di" % count, data, layout.dir_offset, *directory)


# (damage, code of every failure, what fetching the first live entry's key
# gives: a failure, nothing (a lookup matches stored sizes and hash first) or
# its value)
CASES = {
    "record past the end of the file": (entry_field(8, lambda l, size: size + 4096), vorn.E_READ, "fails"),
    "negative key size": (entry_field(12, lambda l, size: -5), vorn.E_ILLEGAL_DATA, "absent"),
    "flipped bit in a stored hash": (entry_field(0, lambda l, size: l.hash ^ 1), vorn.E_ILLEGAL_DATA, "absent"),
    "directory naming the header": (every_directory_entry(lambda size: 0), vorn.E_ILLEGAL_DATA, "fails"),
    "directory past the end": (every_directory_entry(lambda size: size + 512), vorn.E_READ, "fails"),
    "bucket named by two runs apart": (bucket_named_twice, vorn.E_ILLEGAL_DATA, "found"),
}


def write_damaged(path, case):
    """A database of PAIRS at path with the damage of CASES[case]: its bytes
    and layout."""
    make_db(path, PAIRS)
    data = bytearray(path.read_bytes())
    layout = Layout(data)
    CASES[case][0](data, layout)
    path.write_bytes(data)
    return data, layout


@pytest.fixture(params=CASES, ids=list(CASES))
def damaged(request, path):
    _, code, fetched = CASES[request.param]
    _, layout = write_damaged(path, request.param)
    return path, layout.key, code, fetched


@pytest.mark.parametrize("flag", ["r", "w"])
def test_every_read_of_a_damaged_file_raises_vorn_error(damaged, flag, capfd):
    path, key, code, fetched = damaged
    with vorn.open(path, flag) as db:
        for read_all in [list, vorn.Database.keys, vorn.Database.items, vorn.Database.values]:
            with pytest.raises(vorn.error) as caught:
                read_all(db)
            assert caught.value.errno == code, read_all
            assert caught.value.filename == str(path)
        if fetched == "fails":
            with pytest.raises(vorn.error) as caught:
                db[key]
            assert caught.value.errno == code
        else:
            assert db.get(key) == (PAIRS[key] if fetched == "found" else None)
        with pytest.raises(vorn.error) as caught:
            db.dump(path.with_suffix(".dump"))
        assert caught.value.errno == code
        assert db.check() != []
    # The library's fatal messages end up in the exceptions, not on stderr.
    assert "vorn fatal" not in capfd.readouterr().err


@pytest.mark.parametrize(
    "case",
    ["record past the end of the file", "negative key size", "flipped bit in a stored hash", "bucket named by two runs apart"],
)
def test_rebuild_refuses_a_damaged_pair(path, case):
    data, _ = write_damaged(path, case)
    with pytest.raises(vorn.error) as caught:
        vorn.rebuild(path)
    assert caught.value.errno == vorn.E_ILLEGAL_DATA
    assert "salvage=True" in caught.value.strerror
    assert path.read_bytes() == data


def test_salvage_of_a_damaged_file(damaged):
    path = damaged[0]
    result = vorn.rebuild(path, salvage=True)
    assert result["replaced"] is True
    with vorn.open(path) as db:
        salvaged = dict(db.items())
        assert db.check() == []
    # Every pair the salvage could read is back, as it was stored; the
    # result says what was lost and what was met.
    assert all(PAIRS[k] == v for k, v in salvaged.items())
    assert len(salvaged) == result["pairs"] == len(PAIRS) - result["unreadable"]
    assert result["damage"]
