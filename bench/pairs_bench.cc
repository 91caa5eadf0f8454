// The benchmark database, random fetches of it and a random write workload
// on it, against LMDB where its library is installed. Prints figures only;
// bench/run-export-bench and bench/run-write-bench drive it.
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
//     given) mdb_get alternating, five rounds each, on one open handle each,
//     then as many keys that are absent, twice: keys past every stored one
//     (numbers N .. 2N-1), and keys that sort among the stored ones (a
//     stored key's last digit made 'x'): a B-tree finds the first kind on
//     its rightmost path, which stays in the cache, and must go down to a
//     random leaf for the second; prints the median time per fetch,
//     the ratios and the peak private memory (RssAnon) of the fetches.
//   pairs_bench write <pairs> <calls> <target> <file> [<seed>]
//     Changes a file that `make <pairs>` wrote with a seeded random sequence
//     of calls (see make_workload), timing each call, then checks the count of
//     pairs, every key the calls touched and a sample of the others; prints
//     the time per call. Target "default" and "sync" are the vorn file opened
//     without and with VORN_FLAG_SYNC; "lmdb-sync" and "lmdb-nosync" the LMDB
//     file, one transaction per call, its commit synchronous or with
//     MDB_NOSYNC. A smaller <calls> runs a prefix of the same sequence.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <numeric>
#include <optional>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench/proc_status.h"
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

// Bytes that follow from i (splitmix64), the same for both stores: a
// database's value of key number i is value_of(i, out).
void value_of(uint64_t i, char* out, int bytes = value_bytes) {
  uint64_t x = 0x9E3779B97F4A7C15ull * (i + 1);
  for (int k = 0; k < bytes; k += 8) {
    x += 0x9E3779B97F4A7C15ull;
    uint64_t z = x;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    std::memcpy(out + k, &z, static_cast<size_t>(std::min(8, bytes - k)));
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

// The fetched bytes are summed, so that no fetch can be left out.
struct fetch_tally {
  long misses = 0;
  uint64_t sum = 0;
  int64_t peak_anon_kib = 0;  // RssAnon, sampled during the vorn passes
};

double vorn_pass(vorn_db* db, std::vector<std::string>& keys, fetch_tally& t) {
  const auto start = std::chrono::steady_clock::now();
  size_t n = 0;
  for (std::string& key : keys) {
    vorn_item v = vorn_fetch(db, {key.data(), static_cast<int32_t>(key.size())});
    if (v.bytes == nullptr) {
      ++t.misses;
    } else {
      t.sum += static_cast<uint8_t>(v.bytes[0]);
    }
    std::free(v.bytes);
    if (++n % 65536 == 0) t.peak_anon_kib = std::max(t.peak_anon_kib, vorn::bench::status_kib("RssAnon"));
  }
  return seconds_since(start);
}

#ifdef VORN_BENCH_LMDB
double lmdb_pass(MDB_env* env, std::vector<std::string>& keys, fetch_tally& t) {
  const auto start = std::chrono::steady_clock::now();
  MDB_txn* txn = nullptr;
  MDB_dbi dbi;
  check(mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn));
  check(mdb_dbi_open(txn, nullptr, 0, &dbi));
  for (std::string& key : keys) {
    MDB_val k{key.size(), key.data()};
    MDB_val v;
    if (mdb_get(txn, dbi, &k, &v) != 0) {
      ++t.misses;
    } else {
      t.sum += static_cast<const uint8_t*>(v.mv_data)[0];
    }
  }
  mdb_txn_abort(txn);
  return seconds_since(start);
}
#endif

void fetch(uint32_t pairs, const char* vorn_path, const char* lmdb_path) {
  std::vector<uint32_t> order(pairs);
  std::iota(order.begin(), order.end(), 0u);
  std::shuffle(order.begin(), order.end(), std::mt19937(42));
  // The keys stored, and as many of the same form that are not: past the
  // stored ones, and among them.
  constexpr int kinds = 3;
  static const char* const kind_names[kinds] = {"existing", "absent", "absent (among the stored)"};
  std::vector<std::string> keys[kinds];
  for (std::vector<std::string>& k : keys) k.reserve(pairs);
  for (uint32_t i : order) {
    keys[0].push_back(key_of(i));
    keys[1].push_back(key_of(pairs + i));
    keys[2].push_back(key_of(i));
    keys[2].back().back() = 'x';
  }

  const int64_t start_anon_kib = vorn::bench::status_kib("RssAnon");
  vorn_db* db = vorn_open(vorn_path, 0, VORN_OPEN_READ, 0, nullptr);
  if (db == nullptr) die(vorn_strerror(vorn_errno));
#ifdef VORN_BENCH_LMDB
  MDB_env* env = lmdb_path != nullptr ? open_lmdb(lmdb_path, pairs, MDB_RDONLY) : nullptr;
#else
  if (lmdb_path != nullptr) die("built without LMDB");
#endif
  std::vector<double> vorn_times[kinds], lmdb_times[kinds];
  fetch_tally tally[kinds];
  for (int r = 0; r < rounds; ++r) {
    for (int kind = 0; kind < kinds; ++kind) {
      vorn_times[kind].push_back(vorn_pass(db, keys[kind], tally[kind]));
#ifdef VORN_BENCH_LMDB
      if (env != nullptr) lmdb_times[kind].push_back(lmdb_pass(env, keys[kind], tally[kind]));
#endif
    }
  }
  vorn_close(db);
  for (int kind = 0; kind < kinds; ++kind) {
    const double vorn_us = median(vorn_times[kind]) / pairs * 1e6;
    std::printf("fetch %u %s keys, random order, median of %d rounds: vorn_fetch %.3f us", pairs,
                kind_names[kind], rounds, vorn_us);
    if (!lmdb_times[kind].empty()) {
      const double lmdb_us = median(lmdb_times[kind]) / pairs * 1e6;
      std::printf(", mdb_get %.3f us, ratio %.2f", lmdb_us, vorn_us / lmdb_us);
    }
    std::printf(" (misses %ld, checksum %llu)\n", tally[kind].misses,
                static_cast<unsigned long long>(tally[kind].sum % 1000));
  }
  const int64_t peak = std::max({tally[0].peak_anon_kib, tally[1].peak_anon_kib, tally[2].peak_anon_kib});
  std::printf("fetch: peak private memory (RssAnon, sampled) %.1f MiB, %.1f MiB above the start; VmHWM %.1f MiB"
              " (mapped file pages included)\n",
              peak / 1024.0, (peak - start_anon_kib) / 1024.0, vorn::bench::status_kib("VmHWM") / 1024.0);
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

// One call of the write workload. A value written by call j is
// value_of(seed_of(j), out, value_bytes): never the value a key had before.
struct write_op {
  enum class kind : uint8_t { insert, replace, remove } what;
  uint32_t key;
  int32_t value_bytes;
};

uint64_t seed_of(size_t j) { return (static_cast<uint64_t>(j) + 1) << 32; }

struct workload {
  std::vector<write_op> ops;
  // Each key a call touched: the index of the call that left its value, or
  // -1 when the last call deleted it.
  std::unordered_map<uint32_t, int64_t> last_op;
  uint64_t pairs_after = 0;
  size_t inserts = 0, replaces = 0, removes = 0;
};

constexpr int min_write_bytes = 20;
constexpr int max_write_bytes = 400;

// `calls` calls on a database of keys 0 .. pairs - 1: 30 % inserts of new
// keys (pairs, pairs + 1, ...), 40 % replaces and 30 % deletes of keys
// stored at the time, drawn at random; new values of 20 to 400 bytes. The
// sequence for fewer calls is a prefix of the one for more.
workload make_workload(uint32_t pairs, uint32_t calls, uint64_t seed) {
  workload w;
  std::vector<uint32_t> stored(pairs);
  std::iota(stored.begin(), stored.end(), 0u);
  std::mt19937_64 rng(seed);
  uint32_t next_new = pairs;
  w.ops.reserve(calls);
  for (uint32_t j = 0; j < calls; ++j) {
    const uint64_t draw = rng() % 10;
    const auto bytes = static_cast<int32_t>(min_write_bytes + rng() % (max_write_bytes - min_write_bytes + 1));
    if (draw < 3 || stored.empty()) {
      w.ops.push_back({write_op::kind::insert, next_new, bytes});
      stored.push_back(next_new++);
      ++w.inserts;
      w.last_op[w.ops.back().key] = j;
      continue;
    }
    const size_t at = rng() % stored.size();
    const uint32_t key = stored[at];
    if (draw < 7) {
      w.ops.push_back({write_op::kind::replace, key, bytes});
      ++w.replaces;
      w.last_op[key] = j;
    } else {
      w.ops.push_back({write_op::kind::remove, key, 0});
      stored[at] = stored.back();
      stored.pop_back();
      ++w.removes;
      w.last_op[key] = -1;
    }
  }
  w.pairs_after = stored.size();
  return w;
}

// The vorn file as the workload sees it: each call that fails ends the run.
class vorn_target {
 public:
  vorn_target(const char* path, bool sync) {
    db_ = vorn_open(path, 0, VORN_OPEN_WRITE | (sync ? VORN_FLAG_SYNC : 0), 0644, nullptr);
    if (db_ == nullptr) die(vorn_strerror(vorn_errno));
    // What a copy of the file left unwritten is not the workload's to pay.
    if (vorn_sync(db_) != 0) die(vorn_strerror(vorn_errno));
  }
  ~vorn_target() { vorn_close(db_); }
  void store(const std::string& key, const char* value, int32_t bytes, bool insert) {
    if (vorn_store(db_, item(key), {const_cast<char*>(value), bytes}, insert ? VORN_INSERT : VORN_REPLACE) != 0) {
      die(vorn_strerror(vorn_errno));
    }
  }
  void remove(const std::string& key) {
    if (vorn_delete(db_, item(key)) != 0) die(vorn_strerror(vorn_errno));
  }
  std::optional<std::string> get(const std::string& key) {
    vorn_item v = vorn_fetch(db_, item(key));
    if (v.bytes == nullptr) {
      if (vorn_errno != VORN_E_NOT_FOUND) die(vorn_strerror(vorn_errno));
      return std::nullopt;
    }
    std::string out(v.bytes, static_cast<size_t>(v.size));
    std::free(v.bytes);
    return out;
  }
  uint64_t count() {
    vorn_stat_info info;
    if (vorn_stat(db_, &info) != 0) die(vorn_strerror(vorn_errno));
    return static_cast<uint64_t>(info.pairs);
  }

 private:
  static vorn_item item(const std::string& key) {
    return {const_cast<char*>(key.data()), static_cast<int32_t>(key.size())};
  }
  vorn_db* db_;
};

#ifdef VORN_BENCH_LMDB
// The LMDB file, one transaction per call.
class lmdb_target {
 public:
  lmdb_target(const char* path, uint32_t pairs, bool sync)
      : env_(open_lmdb(path, pairs, sync ? 0 : MDB_NOSYNC)) {
    MDB_txn* txn = begin(0);
    check(mdb_dbi_open(txn, nullptr, 0, &dbi_));
    check(mdb_txn_commit(txn));
    check(mdb_env_sync(env_, 1));
  }
  ~lmdb_target() { mdb_env_close(env_); }
  void store(const std::string& key, const char* value, int32_t bytes, bool insert) {
    MDB_txn* txn = begin(0);
    MDB_val k{key.size(), const_cast<char*>(key.data())};
    MDB_val v{static_cast<size_t>(bytes), const_cast<char*>(value)};
    check(mdb_put(txn, dbi_, &k, &v, insert ? MDB_NOOVERWRITE : 0));
    check(mdb_txn_commit(txn));
  }
  void remove(const std::string& key) {
    MDB_txn* txn = begin(0);
    MDB_val k{key.size(), const_cast<char*>(key.data())};
    check(mdb_del(txn, dbi_, &k, nullptr));
    check(mdb_txn_commit(txn));
  }
  std::optional<std::string> get(const std::string& key) {
    MDB_txn* txn = begin(MDB_RDONLY);
    MDB_val k{key.size(), const_cast<char*>(key.data())};
    MDB_val v;
    const int rc = mdb_get(txn, dbi_, &k, &v);
    std::optional<std::string> out;
    if (rc == 0) out.emplace(static_cast<const char*>(v.mv_data), v.mv_size);
    mdb_txn_abort(txn);
    if (rc != 0 && rc != MDB_NOTFOUND) check(rc);
    return out;
  }
  uint64_t count() {
    MDB_txn* txn = begin(MDB_RDONLY);
    MDB_stat st;
    check(mdb_stat(txn, dbi_, &st));
    mdb_txn_abort(txn);
    return st.ms_entries;
  }

 private:
  MDB_txn* begin(unsigned flags) {
    MDB_txn* txn = nullptr;
    check(mdb_txn_begin(env_, nullptr, flags, &txn));
    return txn;
  }
  MDB_env* env_;
  MDB_dbi dbi_;
};
#endif

// Runs the calls, each timed on its own, and returns the times in
// microseconds. The key and value are made before the clock starts.
template <class Target>
std::vector<double> run_calls(Target& target, const workload& w) {
  std::vector<double> us;
  us.reserve(w.ops.size());
  char value[max_write_bytes];
  for (size_t j = 0; j < w.ops.size(); ++j) {
    const write_op& op = w.ops[j];
    const std::string key = key_of(op.key);
    value_of(seed_of(j), value, op.value_bytes);
    const auto t = std::chrono::steady_clock::now();
    if (op.what == write_op::kind::remove) {
      target.remove(key);
    } else {
      target.store(key, value, op.value_bytes, op.what == write_op::kind::insert);
    }
    us.push_back(seconds_since(t) * 1e6);
  }
  return us;
}

// The file must hold what the calls left: the count of pairs, every key they
// touched with its last value (or absent), and every 1000th untouched key with
// its value of before. Returns the number of keys checked.
template <class Target>
size_t verify(Target& target, uint32_t pairs, const workload& w) {
  if (target.count() != w.pairs_after) die("write: the count of pairs after the calls is wrong");
  char value[max_write_bytes];
  size_t checked = 0;
  auto expect = [&](uint32_t key, const char* bytes, int32_t size) {
    std::optional<std::string> got = target.get(key_of(key));
    const bool ok = bytes == nullptr ? !got.has_value()
                                     : got.has_value() && got->size() == static_cast<size_t>(size) &&
                                           std::memcmp(got->data(), bytes, static_cast<size_t>(size)) == 0;
    if (!ok) die("write: a key does not hold what the calls left");
    ++checked;
  };
  for (const auto& [key, j] : w.last_op) {
    if (j < 0) {
      expect(key, nullptr, 0);
    } else {
      const int32_t bytes = w.ops[static_cast<size_t>(j)].value_bytes;
      value_of(seed_of(static_cast<size_t>(j)), value, bytes);
      expect(key, value, bytes);
    }
  }
  for (uint32_t key = 0; key < pairs; key += 1000) {
    if (w.last_op.count(key) != 0) continue;
    value_of(key, value);
    expect(key, value, value_bytes);
  }
  return checked;
}

// Prints the wall time per call (mean, median, 99th percentile, largest)
// and the process's CPU time per call, which the making of keys and values
// and the clock's own reads (about 0.2 us) are part of, but not the waits
// for a core that other processes hold.
template <class Target>
void write(Target& target, const char* name, uint32_t pairs, const workload& w) {
  const std::clock_t cpu = std::clock();
  std::vector<double> us = run_calls(target, w);
  const double cpu_us = static_cast<double>(std::clock() - cpu) * 1e6 / CLOCKS_PER_SEC;
  const size_t checked = verify(target, pairs, w);
  const double total = std::accumulate(us.begin(), us.end(), 0.0);
  const auto n = static_cast<double>(us.size());
  std::sort(us.begin(), us.end());
  std::printf("write %s: %zu calls on %u pairs (%zu inserts, %zu replaces, %zu deletes; %llu pairs after, "
              "%zu keys checked); us per call: mean %.3f median %.3f p99 %.3f max %.1f cpu %.3f\n",
              name, us.size(), pairs, w.inserts, w.replaces, w.removes,
              static_cast<unsigned long long>(w.pairs_after), checked, total / n, us[us.size() / 2],
              us[us.size() * 99 / 100], us.back(), cpu_us / n);
}

void write_workload(uint32_t pairs, uint32_t calls, const std::string& target, const char* path, uint64_t seed) {
  if (calls == 0) die("write: no calls");
  const workload w = make_workload(pairs, calls, seed);
  if (target == "default" || target == "sync") {
    vorn_target t(path, target == "sync");
    write(t, target.c_str(), pairs, w);
#ifdef VORN_BENCH_LMDB
  } else if (target == "lmdb-sync" || target == "lmdb-nosync") {
    lmdb_target t(path, pairs + calls, target == "lmdb-sync");
    write(t, target.c_str(), pairs, w);
#endif
  } else {
    die("write: target is default, sync, lmdb-sync or lmdb-nosync (LMDB ones when built with it)");
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "export") == 0) {
    export_once(argv[2], argv[3], argv[4]);
    return 0;
  }
  const bool write = argc > 1 && std::strcmp(argv[1], "write") == 0;
  if (write ? argc < 6 : argc < 4 || (std::strcmp(argv[1], "make") != 0 && std::strcmp(argv[1], "fetch") != 0)) {
    std::fprintf(stderr,
                 "usage: %s make|fetch <pairs> <vorn file> [<lmdb file>]\n"
                 "       %s write <pairs> <calls> default|sync|lmdb-sync|lmdb-nosync <file> [<seed>]\n"
                 "       %s export read|write <vorn file> <dump file>\n",
                 argv[0], argv[0], argv[0]);
    return 2;
  }
  const auto pairs = static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10));
  if (write) {
    const auto calls = static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 10));
    write_workload(pairs, calls, argv[4], argv[5], argc > 6 ? std::strtoull(argv[6], nullptr, 10) : 1);
    return 0;
  }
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
