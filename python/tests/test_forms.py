"""dump(form=...) and load(form=...): the text dump, JSON lines and sorted dumps."""

import io
import json

import pytest
import vorn
from conftest import make_db, pairs_of

AWKWARD = {
    b"": b"the empty key",
    b"nul\0\xff": b"\0\xff",
    b"new\nline\\": b'"quoted" \\x41',
    b"bad utf-8 \xc3\x28": "caf\u00e9 \U0001F600".encode(),
    b"k" * 600: b"a key LMDB cannot hold",
    **pairs_of(300),
}


@pytest.mark.parametrize(
    "form, options",
    [("binary", {}), ("lmdb", {"leave_out": True}), ("bdb", {"print": True}), ("jsonl", {"sort": True})],
)
def test_every_form_comes_back(tmp_path, form, options):
    with vorn.open(make_db(tmp_path / "a.vorn", AWKWARD), "r") as db:
        buffer = io.BytesIO()
        written = db.dump(buffer, form, **options)
        db.dump(tmp_path / "dump", form, **options)
    assert (tmp_path / "dump").read_bytes() == buffer.getvalue()
    expected = {k: v for k, v in AWKWARD.items() if form != "lmdb" or 0 < len(k) <= 511}
    assert written == len(expected)
    for source, load_form in [(io.BytesIO(buffer.getvalue()), None), (tmp_path / "dump", form)]:
        with vorn.open(tmp_path / "b.vorn", "n") as copy:
            assert copy.load(source, form=load_form) == len(expected)
            assert dict(copy.items()) == expected


def test_json_lines_are_plain_json(tmp_path):
    with vorn.open(make_db(tmp_path / "a.vorn", AWKWARD), "r") as db:
        buffer = io.BytesIO()
        db.dump(buffer, "jsonl", sort=True)
    lines = [json.loads(line) for line in buffer.getvalue().splitlines()]
    assert lines[0] == {"key": "", "value": "the empty key"}
    by_key = {json.dumps(line["key"]): line["value"] for line in lines}
    assert by_key['{"base64": "YmFkIHV0Zi04IMMo"}'] == "caf\u00e9 \U0001F600"
    assert by_key['"new\\nline\\\\"'] == '"quoted" \\x41'


def test_sorted_dumps_of_the_same_pairs_are_the_same_bytes(tmp_path):
    forward = make_db(tmp_path / "a.vorn", AWKWARD, block_size=512)
    with vorn.open(tmp_path / "b.vorn", "n", block_size=4096) as db:
        for key in reversed(list(AWKWARD)):
            db[key] = AWKWARD[key]
    dumps = []
    for path in (forward, tmp_path / "b.vorn"):
        with vorn.open(path, "r") as db:
            buffer = io.BytesIO()
            db.dump(buffer, "bdb", sort=True)
            dumps.append(buffer.getvalue())
    assert dumps[0] == dumps[1]
    lines = dumps[0].split(b"\n")
    keys = [bytes.fromhex(line.decode()) for line in lines[lines.index(b"HEADER=END") + 1 : -2 : 2]]
    assert keys == sorted(AWKWARD)


def test_refusals_name_what_is_wrong(tmp_path):
    with vorn.open(make_db(tmp_path / "a.vorn", AWKWARD), "r") as db:
        with pytest.raises(vorn.error) as unfit:
            db.dump(tmp_path / "lmdb", "lmdb")
        assert unfit.value.errno == vorn.E_UNFIT_KEY
        assert "2 keys LMDB cannot hold" in str(unfit.value)
        assert not (tmp_path / "lmdb").exists()
        with pytest.raises(ValueError):
            db.dump(io.BytesIO(), "csv")
    with vorn.open(tmp_path / "b.vorn", "n") as db:
        with pytest.raises(vorn.error) as malformed:
            db.load(io.BytesIO(b"VERSION=3\nHEADER=END\n 61\nDATA=END\n"), form=None)
        assert malformed.value.errno == vorn.E_ILLEGAL_DATA
        assert "line 4: a key without its value" in str(malformed.value)
