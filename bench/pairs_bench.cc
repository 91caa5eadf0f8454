// The benchmark database and random fetches of it, against LMDB where its
// library is installed. Prints figures only; bench/run-export-bench drives it.
//
//   pairs_bench make <pairs> <vorn file> [<lmdb file>]
//     Stores the pairs, in key order, with vorn_store into a new database of
//     block size 4096 (and with mdb_put into a new LMDB file): keys
//     "key%010d", values of 100 bytes that follow from the key's number.
//   pairs_bench export read|write <vorn file> <dump file>
//     Opens the database as a reader (the export's fast path) or as a writer
//     (its step-by-step reference path), exports it with vorn_dump into a
//     new dump file and prints the seconds the export took.
//   pairs_bench fetch <pairs> <vorn file> [<lmdb file>]
//     Fetches every key once in a fixed random order, vorn_fetch and (when
//     given) mdb_get alternating, five rounds each, on one open handle each;
//     prints the median time per fetch and the ratio.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "vorn/vorn.h"

#ifdef VORN_BENCH_LMDB
#include <lmdb.h>
#endif

namespace {

constexpr int value_bytes = 100;
constexpr int rounds = 5;

std::string key_of(uint32_t i) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "key%010u", i);
  return buf;
}

// 100 bytes that follow from i (splitmix64), the same for both stores.
void value_of(uint32_t i, char* out) {
  uint64_t x = 0x9E3779B97F4A7C15ull * (i + 1);
  for (int k = 0; k < value_bytes; k += 8) {
    x += 0x9E3779B97F4A7C15ull;
    uint64_t z = x;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    std::memcpy(out + k, &z, static_cast<size_t>(std::min(8, value_bytes - k)));
  }
}

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "pairs_bench: %s\n", what);
  std::exit(1);
}

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void make_vorn(uint32_t pairs, const char* path) {
  vorn_db* db = vorn_open(path, 4096, VORN_OPEN_NEW, 0644, nullptr);
  if (db == nullptr) die(vorn_strerror(vorn_errno));
  char value[value_bytes];
  for (uint32_t i = 0; i < pairs; ++i) {
    std::string key = key_of(i);
    value_of(i, value);
    vorn_item k{key.data(), static_cast<int32_t>(key.size())};
    vorn_item v{value, value_bytes};
    if (vorn_store(db, k, v, VORN_INSERT) != 0) die(vorn_strerror(vorn_errno));
  }
  vorn_close(db);
}

#ifdef VORN_BENCH_LMDB
void check(int rc) {
  if (rc != 0) die(mdb_strerror(rc));
}

MDB_env* open_lmdb(const char* path, uint32_t pairs, unsigned flags) {
  MDB_env* env = nullptr;
  check(mdb_env_create(&env));
  check(mdb_env_set_mapsize(env, (static_cast<size_t>(pairs) * 400 + (64u << 20))));
  check(mdb_env_open(env, path, MDB_NOSUBDIR | flags, 0644));
  return env;
}

void make_lmdb(uint32_t pairs, const char* path) {
  std::remove(path);
  MDB_env* env = open_lmdb(path, pairs, MDB_NOSYNC);
  char value[value_bytes];
  for (uint32_t i = 0; i < pairs;) {
    MDB_txn* txn = nullptr;
    MDB_dbi dbi;
    check(mdb_txn_begin(env, nullptr, 0, &txn));
    check(mdb_dbi_open(txn, nullptr, 0, &dbi));
    for (uint32_t end = std::min(pairs, i + 100000); i < end; ++i) {
      std::string key = key_of(i);
      value_of(i, value);
      MDB_val k{key.size(), key.data()};
      MDB_val v{value_bytes, value};
      check(mdb_put(txn, dbi, &k, &v, 0));
    }
    check(mdb_txn_commit(txn));
  }
  check(mdb_env_sync(env, 1));
  mdb_env_close(env);
}
#endif

void fetch(uint32_t pairs, const char* vorn_path, const char* lmdb_path) {
  std::vector<uint32_t> order(pairs);
  std::iota(order.begin(), order.end(), 0u);
  std::shuffle(order.begin(), order.end(), std::mt19937(42));
  std::vector<std::string> keys;
  keys.reserve(pairs);
  for (uint32_t i : order) keys.push_back(key_of(i));

  vorn_db* db = vorn_open(vorn_path, 0, VORN_OPEN_READ, 0, nullptr);
  if (db == nullptr) die(vorn_strerror(vorn_errno));
#ifdef VORN_BENCH_LMDB
  MDB_env* env = lmdb_path != nullptr ? open_lmdb(lmdb_path, pairs, MDB_RDONLY) : nullptr;
#else
  if (lmdb_path != nullptr) die("built without LMDB");
#endif
  std::vector<double> vorn_times, lmdb_times;
  long misses = 0;
  uint64_t sum = 0;  // keeps the fetched bytes observed
  for (int r = 0; r < rounds; ++r) {
    auto t = std::chrono::steady_clock::now();
    for (std::string& key : keys) {
      vorn_item v = vorn_fetch(db, {key.data(), static_cast<int32_t>(key.size())});
      if (v.bytes == nullptr) {
        ++misses;
      } else {
        sum += static_cast<uint8_t>(v.bytes[0]);
      }
      std::free(v.bytes);
    }
    vorn_times.push_back(seconds_since(t));
#ifdef VORN_BENCH_LMDB
    if (env != nullptr) {
      t = std::chrono::steady_clock::now();
      MDB_txn* txn = nullptr;
      MDB_dbi dbi;
      check(mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn));
      check(mdb_dbi_open(txn, nullptr, 0, &dbi));
      for (std::string& key : keys) {
        MDB_val k{key.size(), key.data()};
        MDB_val v;
        if (mdb_get(txn, dbi, &k, &v) != 0) {
          ++misses;
        } else {
          sum += static_cast<const uint8_t*>(v.mv_data)[0];
        }
      }
      mdb_txn_abort(txn);
      lmdb_times.push_back(seconds_since(t));
    }
#endif
  }
  vorn_close(db);
  const double vorn_us = median(vorn_times) / pairs * 1e6;
  std::printf("fetch %u keys, random order, median of %d rounds: vorn_fetch %.3f us", pairs, rounds, vorn_us);
  if (!lmdb_times.empty()) {
    const double lmdb_us = median(lmdb_times) / pairs * 1e6;
    std::printf(", mdb_get %.3f us, ratio %.2f", lmdb_us, vorn_us / lmdb_us);
  }
  std::printf(" (misses %ld, checksum %llu)\n", misses, static_cast<unsigned long long>(sum % 1000));
#ifdef VORN_BENCH_LMDB
  if (env != nullptr) mdb_env_close(env);
#endif
}

void export_once(const char* mode, const char* vorn_path, const char* dump_path) {
  const bool writer = std::strcmp(mode, "write") == 0;
  vorn_db* db = vorn_open(vorn_path, 0, writer ? VORN_OPEN_WRITE : VORN_OPEN_READ, 0, nullptr);
  if (db == nullptr) die(vorn_strerror(vorn_errno));
  const auto t = std::chrono::steady_clock::now();
  const int pairs = vorn_dump(db, dump_path, VORN_OPEN_NEW, 0600);
  const double seconds = seconds_since(t);
  if (pairs < 0) die(vorn_strerror(vorn_errno));
  vorn_close(db);
  std::printf("%.4f\n", seconds);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "export") == 0) {
    export_once(argv[2], argv[3], argv[4]);
    return 0;
  }
  if (argc < 4 || (std::strcmp(argv[1], "make") != 0 && std::strcmp(argv[1], "fetch") != 0)) {
    std::fprintf(stderr, "usage: %s make|fetch <pairs> <vorn file> [<lmdb file>]\n", argv[0]);
    std::fprintf(stderr, "   or: %s export read|write <vorn file> <dump file>\n", argv[0]);
    return 2;
  }
  const auto pairs = static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10));
  const char* lmdb_path = argc > 4 ? argv[4] : nullptr;
  if (std::strcmp(argv[1], "make") == 0) {
    make_vorn(pairs, argv[3]);
    if (lmdb_path != nullptr) {
#ifdef VORN_BENCH_LMDB
      make_lmdb(pairs, lmdb_path);
#else
      die("built without LMDB");
#endif
    }
  } else {
    fetch(pairs, argv[3], lmdb_path);
  }
  return 0;
}
