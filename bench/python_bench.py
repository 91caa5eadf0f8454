#!/usr/bin/env python3
"""The Python module against the lmdb package: random get and set, one call
at a time, and iteration of every pair. Prints figures and checks nothing.

    PYTHONPATH=<build>/python python3 bench/python_bench.py [--pairs N] [--rounds R] [--dir D]

Both stores get the same pairs: keys b"key%010d", values of 100 bytes that
follow from the key's number. Each round times, in this order and each on
both stores one after the other (A B A B ...): every key fetched once in a
random order (vorn: a reader's handle, db[key]; lmdb: one read transaction
per get), every key given a new value in another random order (vorn: a
writer's handle, db[key] = value, whose calls are not synced; lmdb: one write
transaction per put, sync=False, which is the same promise), and every pair
read in the file's order (vorn: db.items(); lmdb: a cursor). The figures are
the medians over the rounds and their ratio. lmdb is Debian's python3-lmdb;
nothing of the project's tests needs it.
"""

import argparse
import os
import platform
import random
import shutil
import statistics
import sys
import tempfile
import time

import vorn

try:
    import lmdb
except ImportError:
    sys.exit("python_bench: needs the lmdb package (Debian: apt-get install python3-lmdb)")


def value_of(i, generation=0):
    return b"%010d" % (i * 7919 + generation) * 10


def timed(work):
    start = time.perf_counter()
    work()
    return time.perf_counter() - start


def fill(path, lmdb_dir, keys):
    """Both stores with every pair, stored in a random order."""
    order = list(range(len(keys)))
    random.Random(1).shuffle(order)
    with vorn.open(path, "n", block_size=4096) as db:
        for i in order:
            db[keys[i]] = value_of(i)
    env = lmdb.open(lmdb_dir, map_size=1 << 34, sync=False)
    with env.begin(write=True) as txn:
        for i in order:
            txn.put(keys[i], value_of(i))
    return env


def vorn_get(path, order):
    with vorn.open(path, "r") as db:
        return timed(lambda: [db[k] for k in order])


def lmdb_get(env, order):
    def work():
        for k in order:
            with env.begin() as txn:
                txn.get(k)

    return timed(work)


def vorn_set(path, order, values):
    with vorn.open(path, "w") as db:

        def work():
            for k, v in zip(order, values):
                db[k] = v

        return timed(work)


def lmdb_set(env, order, values):
    def work():
        for k, v in zip(order, values):
            with env.begin(write=True) as txn:
                txn.put(k, v)

    return timed(work)


def vorn_iterate(path, count):
    with vorn.open(path, "r") as db:

        def work():
            n = 0
            for _key, _value in db.items():
                n += 1
            assert n == count

        return timed(work)


def lmdb_iterate(env, count):
    def work():
        n = 0
        with env.begin() as txn:
            for _key, _value in txn.cursor():
                n += 1
        assert n == count

    return timed(work)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--pairs", type=int, default=1_000_000)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--dir", default=None, help="where the files go (a new temporary directory)")
    args = parser.parse_args()

    work_dir = tempfile.mkdtemp(prefix="python_bench-", dir=args.dir)
    path = os.path.join(work_dir, "bench.vorn")
    lmdb_dir = os.path.join(work_dir, "bench.lmdb")
    keys = [b"key%010d" % i for i in range(args.pairs)]
    print(
        f"python_bench: {args.pairs} pairs, {args.rounds} rounds; Python {platform.python_version()}, "
        f"vorn {vorn.__version__}, lmdb {lmdb.__version__}; load {os.getloadavg()[0]:.1f}"
    )
    try:
        env = fill(path, lmdb_dir, keys)
        print(
            f"files: vorn {os.path.getsize(path) / 1e6:.0f} MB, "
            f"lmdb {os.path.getsize(os.path.join(lmdb_dir, 'data.mdb')) / 1e6:.0f} MB"
        )
        figures = {name: ([], []) for name in ("get", "set", "iterate")}
        for r in range(args.rounds):
            rng = random.Random(100 + r)
            order = keys[:]
            rng.shuffle(order)
            figures["get"][0].append(vorn_get(path, order) / args.pairs)
            figures["get"][1].append(lmdb_get(env, order) / args.pairs)
            rng.shuffle(order)
            values = [value_of(int(k[3:]), r + 1) for k in order]
            figures["set"][0].append(vorn_set(path, order, values) / args.pairs)
            figures["set"][1].append(lmdb_set(env, order, values) / args.pairs)
            figures["iterate"][0].append(vorn_iterate(path, args.pairs))
            figures["iterate"][1].append(lmdb_iterate(env, args.pairs))
            get, put, walk = (figures[n] for n in ("get", "set", "iterate"))
            print(
                f"round {r + 1} (vorn / lmdb): get {get[0][-1] * 1e6:.3f} / {get[1][-1] * 1e6:.3f} us, "
                f"set {put[0][-1] * 1e6:.3f} / {put[1][-1] * 1e6:.3f} us, "
                f"iterate {walk[0][-1]:.3f} / {walk[1][-1]:.3f} s",
                flush=True,
            )
        print(f"medians of {args.rounds} interleaved rounds (vorn / lmdb):")
        for name, (a, b) in figures.items():
            unit, scale = ("s", 1) if name == "iterate" else ("us per call", 1e6)
            va, vb = statistics.median(a), statistics.median(b)
            per_round = statistics.median(x / y for x, y in zip(a, b))
            print(
                f"  {name:8} vorn {va * scale:.3f} {unit}, lmdb {vb * scale:.3f} {unit}: "
                f"ratio {va / vb:.2f} (median of the rounds' ratios {per_round:.2f})"
            )
        env.close()
    finally:
        shutil.rmtree(work_dir)


if __name__ == "__main__":
    main()
