// Benchmarks of the read path: the export of a whole database, the reads it
// makes per key, the heap an export needs, and single-key lookups. They print
// figures only; nothing here judges a time.
//
// The databases (block size 4096) are laid out directly by fuzz/db_layout
// with correct hashes, directory runs and buckets, once per size, in a
// temporary directory that is removed at exit.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/heap_count.h"
#include "fuzz/db_layout.h"
#include "vorn/core/platform.h"
#include "vorn/vorn.h"

namespace {

namespace fs = std::filesystem;
using vorn::platform::call;

constexpr int32_t block_size = 4096;
constexpr int32_t cache_slots = 100;

// Distinct keys (the multiplier is odd, so i -> i * m mod 2^32 is one-to-one)
// of 13 bytes; values of 0 to 199 bytes, 99.5 on average.
std::string key_of(uint32_t i) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "user:%08x", i * 2654435761u);
  return buf;
}

std::string value_of(uint32_t i) {
  std::string v((i * 37u) % 200u, ' ');
  for (size_t j = 0; j < v.size(); ++j) v[j] = static_cast<char>('a' + (i + j) % 26);
  return v;
}

struct bench_db {
  std::string path;
  int64_t file_bytes = 0;
  int64_t dump_bytes = 0;  // what the export writes
  int32_t keys = 0;
  int32_t buckets = 0;
  int64_t dir_bytes = 0;
};

class scratch_dir {
 public:
  scratch_dir() {
    std::string pattern = (fs::temp_directory_path() / "vorn-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    root_ = pattern;
  }
  ~scratch_dir() {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  fs::path root() const { return root_; }

 private:
  fs::path root_;
};

const bench_db& database(int32_t keys) {
  static scratch_dir dir;
  static std::map<int32_t, bench_db> built;
  auto found = built.find(keys);
  if (found != built.end()) return found->second;

  std::vector<vorn::layout::pair> pairs;
  pairs.reserve(static_cast<size_t>(keys));
  bench_db d;
  d.dump_bytes = 55 + static_cast<int64_t>(std::string(vorn_version).size()) + 5;
  for (int32_t i = 0; i < keys; ++i) {
    pairs.push_back({key_of(static_cast<uint32_t>(i)), value_of(static_cast<uint32_t>(i))});
    d.dump_bytes += 8 + static_cast<int64_t>(pairs.back().key.size() + pairs.back().value.size());
  }
  vorn::layout::options opts;
  opts.block_size = block_size;
  const vorn::layout::image image = vorn::layout::build(pairs, opts);

  d.path = (dir.root() / ("db-" + std::to_string(keys) + ".vorn")).string();
  std::ofstream out(d.path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(image.bytes.data()),
            static_cast<std::streamsize>(image.bytes.size()));
  out.close();
  if (!out) std::abort();
  d.file_bytes = static_cast<int64_t>(image.bytes.size());
  d.keys = keys;
  d.buckets = image.bucket_count;
  d.dir_bytes = int64_t{4} << image.dir_bits;
  return built.emplace(keys, d).first->second;
}

// /dev/null with a buffer of its own, so that the stream allocates nothing
// while it is measured.
FILE* null_stream() {
  static char buffer[1 << 16];
  FILE* f = std::fopen("/dev/null", "wb");
  if (f == nullptr || std::setvbuf(f, buffer, _IOFBF, sizeof buffer) != 0) std::abort();
  return f;
}

vorn_db* open_or_fail(const bench_db& d, benchmark::State& state) {
  vorn_db* db = vorn_open(d.path.c_str(), 0, VORN_OPEN_READ, 0600, nullptr);
  if (db == nullptr) state.SkipWithError(vorn_strerror(vorn_errno));
  return db;
}

// One export per iteration: open, dump into /dev/null, close.
void BM_Export(benchmark::State& state) {
  const bench_db& d = database(static_cast<int32_t>(state.range(0)));
  FILE* out = null_stream();
  int64_t keys = 0;
  int64_t reads = 0;
  for (auto _ : state) {
    vorn::platform::reset();
    vorn_db* db = open_or_fail(d, state);
    if (db == nullptr) break;
    const int visited = vorn_dump_stream(db, out);
    vorn_close(db);
    if (visited != d.keys) {
      state.SkipWithError("the export did not visit every key");
      break;
    }
    keys += visited;
    reads += vorn::platform::calls(call::read);
  }
  std::fclose(out);
  const auto exports = static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(exports) * d.dump_bytes);
  state.counters["keys/s"] = benchmark::Counter(static_cast<double>(keys), benchmark::Counter::kIsRate);
  state.counters["reads/key"] = static_cast<double>(reads) / static_cast<double>(keys);
  // One read per bucket and one per record, plus the open's three (fixed
  // header part, rest of the header block, directory).
  state.counters["(buckets+keys)/keys"] =
      static_cast<double>(d.buckets + d.keys) / static_cast<double>(d.keys);
  state.counters["buckets"] = d.buckets;
  state.counters["db_MB"] = static_cast<double>(d.file_bytes) / 1e6;
}
BENCHMARK(BM_Export)->Arg(20000)->Arg(200000)->Unit(benchmark::kMillisecond);

// The heap an export needs at its peak, above what was live before the open:
// the handle, the header block, the directory (4 bytes per entry, the only
// part that grows with the database), the 100-slot bucket cache and one
// record per slot, and each key and value while the exporter holds it.
void BM_ExportPeakHeap(benchmark::State& state) {
  if (!vorn::bench::heap_counted()) {
    state.SkipWithError("heap not counted in this build");
    return;
  }
  const bench_db& d = database(static_cast<int32_t>(state.range(0)));
  FILE* out = null_stream();
  int64_t peak = 0;
  for (auto _ : state) {
    const int64_t before = vorn::bench::live_heap_bytes();
    vorn::bench::reset_heap_peak();
    vorn_db* db = open_or_fail(d, state);
    if (db == nullptr) break;
    vorn_dump_stream(db, out);
    vorn_close(db);
    peak = std::max(peak, vorn::bench::heap_peak_bytes() - before);
  }
  std::fclose(out);
  state.counters["peak_heap_KB"] = static_cast<double>(peak) / 1024.0;
  state.counters["cache_KB"] = static_cast<double>(cache_slots * block_size) / 1024.0;
  state.counters["dir_KB"] = static_cast<double>(d.dir_bytes) / 1024.0;
  state.counters["db_MB"] = static_cast<double>(d.file_bytes) / 1e6;
}
BENCHMARK(BM_ExportPeakHeap)
    ->Arg(2000)
    ->Arg(20000)
    ->Arg(200000)
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond);

// vorn_fetch of keys in a fixed random order, on one open handle. With far
// more buckets than the cache's 100 slots, most lookups read their bucket
// and then their record.
void fetch_loop(benchmark::State& state, bool present) {
  const bench_db& d = database(static_cast<int32_t>(state.range(0)));
  std::mt19937 rng(12345);
  std::vector<std::string> keys(4096);
  for (std::string& k : keys) {
    const auto i = static_cast<uint32_t>(rng() % static_cast<uint32_t>(d.keys));
    k = present ? key_of(i) : "absent:" + key_of(i);
  }
  vorn_db* db = open_or_fail(d, state);
  if (db == nullptr) return;
  vorn::platform::reset();
  size_t next = 0;
  int64_t found = 0;
  for (auto _ : state) {
    const std::string& k = keys[next++ % keys.size()];
    vorn_item value = vorn_fetch(db, {const_cast<char*>(k.data()), static_cast<int32_t>(k.size())});
    found += value.bytes != nullptr;
    std::free(value.bytes);
  }
  const long reads = vorn::platform::calls(call::read);
  vorn_close(db);
  if (found != (present ? static_cast<int64_t>(state.iterations()) : 0)) {
    state.SkipWithError("a lookup gave the wrong answer");
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.counters["reads/fetch"] =
      static_cast<double>(reads) / static_cast<double>(state.iterations());
  state.counters["buckets"] = d.buckets;
}

void BM_FetchRandom(benchmark::State& state) { fetch_loop(state, true); }
void BM_FetchAbsent(benchmark::State& state) { fetch_loop(state, false); }
BENCHMARK(BM_FetchRandom)->Arg(200000);
BENCHMARK(BM_FetchAbsent)->Arg(200000);

}  // namespace

BENCHMARK_MAIN();
