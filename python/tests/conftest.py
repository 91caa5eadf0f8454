"""What the tests of the Python module share: databases to start from."""

import pathlib

import pytest
import vorn

SOURCE_DIR = pathlib.Path(__file__).resolve().parents[2]
EXAMPLE = SOURCE_DIR / "examples" / "example.vorn"


def pairs_of(count):
    """count pairs whose values differ in length (the empty one among them)."""
    return {b"key-%05d" % i: b"v" * (i % 37) + b"%d" % i * (i % 3) for i in range(count)}


def make_db(path, pairs, block_size=512):
    """A new database at path holding pairs (small blocks: many buckets)."""
    with vorn.open(path, "n", block_size=block_size) as db:
        for key, value in pairs.items():
            db[key] = value
    return path


@pytest.fixture
def path(tmp_path):
    return tmp_path / "db.vorn"


@pytest.fixture
def db(path):
    with vorn.open(path, "c") as handle:
        yield handle
