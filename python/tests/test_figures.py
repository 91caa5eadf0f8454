"""stat(), check() and the module's rebuild() on sound files."""

import shutil

import vorn
from conftest import EXAMPLE, make_db, pairs_of


def test_stat(path):
    pairs = pairs_of(1000)
    make_db(path, pairs, block_size=1024)
    with vorn.open(path) as db:
        s = db.stat()
    assert s["pairs"] == len(pairs)
    assert s["key_bytes"] == sum(map(len, pairs))
    assert s["value_bytes"] == sum(map(len, pairs.values()))
    assert s["block_size"] == 1024
    assert s["file_size"] == path.stat().st_size
    assert s["buckets"] > 1 and s["dir_bytes"] == 4 << s["dir_bits"]
    assert all(type(v) is int for v in s.values())


def test_check_of_a_sound_file(path):
    make_db(path, pairs_of(1000))
    with vorn.open(path) as db:
        assert db.check() == []


def test_rebuild(tmp_path):
    pairs = pairs_of(2000)
    path = make_db(tmp_path / "db.vorn", pairs)
    with vorn.open(path, "w") as db:
        for key in list(pairs)[::2]:
            del db[key]
            del pairs[key]
    result = vorn.rebuild(path)
    assert result["replaced"] is True
    assert result["pairs"] == len(pairs)
    assert result["new_size"] < result["old_size"] == result["old_size"]
    assert path.stat().st_size == result["new_size"]
    with vorn.open(path) as db:
        assert dict(db.items()) == pairs
        assert db.check() == []


def test_rebuild_keeps_a_file_it_cannot_make_smaller(tmp_path):
    path = tmp_path / "example.vorn"
    shutil.copyfile(EXAMPLE, path)
    result = vorn.rebuild(str(path))
    assert result["replaced"] is False and result["pairs"] == 305
    assert path.read_bytes() == EXAMPLE.read_bytes()
    assert sorted(p.name for p in tmp_path.iterdir()) == ["example.vorn"]
