"""shelve.Shelf over a vorn database stores any picklable object."""

import dataclasses
import shelve

import vorn


@dataclasses.dataclass
class Point:
    x: int
    y: float


def test_shelf_stores_and_reads_back_pickled_objects(path):
    stored = {
        "list": [1, "two", {"three": 3.0}],
        "point": Point(1, 2.5),
        "caf\u00e9": None,
        "": b"\x00bytes",
    }
    with shelve.Shelf(vorn.open(path, "c")) as shelf:
        shelf.update(stored)
        shelf["point"] = Point(3, 4.5)
        del shelf["list"]
    stored["point"] = Point(3, 4.5)
    del stored["list"]
    with shelve.Shelf(vorn.open(path, "r")) as shelf:
        assert sorted(shelf) == sorted(stored)
        assert len(shelf) == len(stored)
        assert {k: shelf[k] for k in shelf} == stored
        assert "list" not in shelf
    with vorn.open(path) as db:
        assert sorted(db.keys()) == sorted(k.encode() for k in stored)
