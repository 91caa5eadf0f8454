// Writes and reads of N pairs on vorn and on the peer stores side by side, in
// the manner of db_bench: 16-byte keys (decimal, zero-padded), 100-byte
// values, no sync per call for any store. Prints figures and judges nothing;
// bench/run-peer-bench drives it and bench/README.md shows what it printed.
//
//   peer_bench [--rounds R] [--dir DIR] N...
//
// For each N, R rounds (default 3); each round runs every store once, in an
// order that rotates from round to round, each run in a process of its own
// (forked) on its own new files in a new directory under DIR (default /tmp),
// removed after the run. A run of a store, on one writer's handle but where
// said:
//   fill, keys in order     N puts of keys 0 .. N-1 into a new file (then
//                           closed and removed);
//   fill, random order      N puts of the same keys in a random order into
//                           another new file, on which the rows below run:
//   overwrite (random)      N puts, every key once in a random order, each a
//                           new value;
//   read, random            N gets, every key once in a random order, each
//                           must find the value of the overwrite;
//   read, absent keys       N gets of keys N .. 2N-1 (same length, same
//                           digits), each must find nothing;
//   the two reads again, on the file closed and opened again read-only (a
//   reader's handle); then, opened again as a writer:
//   delete, random          N deletes, every key once in a random order,
//                           each must delete.
// A store with one unit for many writes (LMDB's one transaction, vorn's
// batch) runs only the two fills, each inside the unit, its begin and end
// timed with it. After each fill the store must count N pairs and hold every
// seventh key's value; after the deletes it must count none. The orders and
// values are the same for every store and round.
//
// Prints a line per run, then for each N a table of the medians (µs per
// call, wall time), the ratios of vorn to Tkrzw's hash database and to LMDB
// with a transaction per call, and the peak private memory (RssAnon of
// /proc/self/status, sampled every 16,384 calls and at the end of each row)
// of each store's runs.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <numeric>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "bench/peer_stores.h"
#include "bench/proc_status.h"

namespace {

using vorn::bench::peer_store;
using vorn::bench::store_kind;
namespace fs = std::filesystem;

constexpr int key_bytes = 16;
constexpr int value_bytes = 100;
constexpr uint64_t sample_every = 16384;  // calls between two samples of RssAnon
constexpr uint64_t check_every = 7;       // a fill's keys whose values are checked

enum row {
  fill_in_order,
  fill_random,
  overwrite,
  read_random,
  read_absent,
  reader_random,
  reader_absent,
  delete_random,
  row_count
};
constexpr std::array<const char*, row_count> row_names = {
    "fill, keys in order",
    "fill, random order",
    "overwrite (random)",
    "read, random",
    "read, absent keys",
    "read, random, a reader's handle",
    "read, absent keys, a reader's handle",
    "delete, random (all keys)"};

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "peer_bench: %s\n", what.c_str());
  std::fflush(nullptr);
  std::_Exit(1);
}

// Key number k as db_bench writes it ("%016d"), in a buffer of its own.
class key_text {
 public:
  std::string_view of(uint64_t k) {
    for (int i = key_bytes - 1; i >= 0; --i, k /= 10) bytes_[i] = static_cast<char>('0' + k % 10);
    return {bytes_, key_bytes};
  }

 private:
  char bytes_[key_bytes];
};

// Values are 100-byte slices of 1 MiB of random bytes: key k's value in
// generation g (0 after a fill, 1 after the overwrite) starts at a place that
// follows from k and g, so each generation differs from the one before.
class value_pool {
 public:
  value_pool() : bytes_(1 << 20) {
    std::mt19937_64 rng(301);
    for (char& c : bytes_) c = static_cast<char>(rng());
  }
  std::string_view of(uint64_t k, int g) const {
    const uint64_t at = (k * 131 + static_cast<uint64_t>(g) * 17) % (bytes_.size() - value_bytes);
    return {bytes_.data() + at, value_bytes};
  }

 private:
  std::vector<char> bytes_;
};

struct workload {
  explicit workload(uint64_t n)
      : pairs(n), fill_order(shuffled(n, 1)), overwrite_order(shuffled(n, 2)), read_order(shuffled(n, 3)),
        delete_order(shuffled(n, 4)) {}
  static std::vector<uint32_t> shuffled(uint64_t n, uint64_t seed) {
    std::vector<uint32_t> v(n);
    std::iota(v.begin(), v.end(), 0u);
    std::shuffle(v.begin(), v.end(), std::mt19937_64(seed));
    return v;
  }
  uint64_t pairs;
  std::vector<uint32_t> fill_order, overwrite_order, read_order, delete_order;
  value_pool values;
};

// The process's private memory, RssAnon of /proc/self/status, in KiB.
int64_t anon_kib() { return vorn::bench::status_kib("RssAnon"); }

// What one run of a store measured; NaN for the rows it does not run.
struct run_result {
  std::array<double, row_count> us;
  int64_t start_anon_kib = 0;  // when the run's process began
  int64_t peak_anon_kib = 0;   // the largest sample
};

// One run of one store, in its own process: see the top of this file.
class run {
 public:
  run(const store_kind& kind, const workload& w, const fs::path& dir) : kind_(kind), w_(w), dir_(dir) {
    result_.us.fill(NAN);
    result_.start_anon_kib = result_.peak_anon_kib = anon_kib();
  }

  run_result go() {
    std::unique_ptr<peer_store> store = fill(fill_in_order, [](uint64_t i) { return i; });
    store.reset();
    fs::remove_all(dir_ / std::to_string(fill_in_order));
    sync();  // the removal's writes (and discards) are not the next row's to pay
    store = fill(fill_random, [this](uint64_t i) { return w_.fill_order[i]; });
    if (kind_.bulk) return result_;
    time_calls(*store, overwrite, [&](uint64_t i) {
      const uint64_t k = w_.overwrite_order[i];
      return store->put(key_.of(k), w_.values.of(k, 1));
    });
    reads(*store, read_random, read_absent);
    if (!store->reopen(false)) fail(reader_random, "cannot open as a reader: " + store->error());
    reads(*store, reader_random, reader_absent);
    if (!store->reopen(true)) fail(delete_random, "cannot open as a writer again: " + store->error());
    time_calls(*store, delete_random, [&](uint64_t i) { return store->remove(key_.of(w_.delete_order[i])); });
    if (store->count() != 0) fail(delete_random, "pairs are left after every key was deleted");
    return result_;
  }

 private:
  void sample() { result_.peak_anon_kib = std::max(result_.peak_anon_kib, anon_kib()); }

  [[noreturn]] void fail(row r, const std::string& what) {
    die(kind_.name + ", " + row_names[r] + ", " + std::to_string(w_.pairs) + " pairs: " + what);
  }

  // Runs the N calls, sampling memory as it goes; a call that returns false ends
  // the benchmark.
  template <class Call>
  void calls(peer_store& store, row r, Call&& call) {
    for (uint64_t i = 0; i < w_.pairs; ++i) {
      if (i % sample_every == 0) sample();
      if (!call(i)) fail(r, "call " + std::to_string(i) + " failed or found the wrong thing: " + store.error());
    }
    sample();
  }

  template <class Body>
  void timed(row r, Body&& body) {
    const auto start = std::chrono::steady_clock::now();
    body();
    const std::chrono::duration<double, std::micro> spent = std::chrono::steady_clock::now() - start;
    result_.us[r] = spent.count() / static_cast<double>(w_.pairs);
  }

  template <class Call>
  void time_calls(peer_store& store, row r, Call&& call) {
    timed(r, [&] { calls(store, r, call); });
  }

  // Every key once in a random order, each must find its value of the
  // overwrite; then as many absent keys, each must find nothing.
  void reads(peer_store& store, row existing, row absent) {
    time_calls(store, existing, [&](uint64_t i) {
      const uint64_t k = w_.read_order[i];
      return store.get(key_.of(k), w_.values.of(k, 1)) == 1;
    });
    time_calls(store, absent, [&](uint64_t i) { return store.get(key_.of(w_.read_order[i] + w_.pairs), {}) == 0; });
  }

  // A new store on a new file, filled with every key in the order key_at(i)
  // gives, and checked.
  template <class KeyAt>
  std::unique_ptr<peer_store> fill(row r, KeyAt&& key_at) {
    const fs::path dir = dir_ / std::to_string(r);
    fs::create_directories(dir);
    std::string why;
    std::unique_ptr<peer_store> store = kind_.open((dir / "db").string(), w_.pairs, &why);
    if (store == nullptr) fail(r, "cannot open: " + why);
    timed(r, [&] {
      if (kind_.bulk && !store->begin_bulk()) fail(r, "cannot begin: " + store->error());
      calls(*store, r, [&](uint64_t i) {
        const uint64_t k = key_at(i);
        return store->put(key_.of(k), w_.values.of(k, 0));
      });
      if (kind_.bulk && !store->end_bulk()) fail(r, "cannot end: " + store->error());
    });
    sample();
    if (store->count() != static_cast<int64_t>(w_.pairs)) fail(r, "the store does not count every pair");
    for (uint64_t k = 0; k < w_.pairs; k += check_every) {
      if (store->get(key_.of(k), w_.values.of(k, 0)) != 1) fail(r, "a key does not hold its value");
    }
    return store;
  }

  const store_kind& kind_;
  const workload& w_;
  const fs::path dir_;
  key_text key_;
  run_result result_;
};

// Runs `kind` in a child process and returns what it measured; a run that
// fails ends the benchmark (its message is on standard error).
run_result run_in_child(const store_kind& kind, const workload& w, const fs::path& base) {
  const fs::path dir = base / "run";
  fs::create_directories(dir);
  int fds[2];
  if (pipe(fds) != 0) die("pipe failed");
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) die("fork failed");
  if (pid == 0) {
    close(fds[0]);
    const run_result r = run(kind, w, dir).go();
    const bool sent = write(fds[1], &r, sizeof r) == static_cast<ssize_t>(sizeof r);
    std::_Exit(sent ? 0 : 1);
  }
  close(fds[1]);
  run_result r;
  const ssize_t got = read(fds[0], &r, sizeof r);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  fs::remove_all(dir);
  if (got != static_cast<ssize_t>(sizeof r) || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fs::remove_all(base);
    die("the run of " + kind.name + " failed");
  }
  return r;
}

double median(std::vector<double> v) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  const size_t mid = v.size() / 2;
  return v.size() % 2 == 1 ? v[mid] : (v[mid - 1] + v[mid]) / 2;
}

double mib(int64_t kib) { return static_cast<double>(kib) / 1024; }

std::string figure(double us) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", us);
  return std::isnan(us) ? "" : text;
}

// a / b in bold, and the goal it is held to (none when goal is null).
std::string ratio(double a, double b, const char* goal) {
  char text[48];
  if (goal != nullptr) {
    std::snprintf(text, sizeof text, "**%.2f** (goal %s)", a / b, goal);
  } else {
    std::snprintf(text, sizeof text, "%.2f", a / b);
  }
  return std::isnan(a) || std::isnan(b) ? "" : text;
}

// What every round of each kind measured at one N.
using rounds_of = std::map<std::string, std::vector<run_result>>;

// The median of one row over a kind's rounds; NaN where it has none.
double cell(const rounds_of& runs, const std::string& kind, row r) {
  const auto it = runs.find(kind);
  if (it == runs.end()) return NAN;
  std::vector<double> v;
  for (const run_result& res : it->second) v.push_back(res.us[r]);
  return median(v);
}

void print_row(const std::vector<std::string>& cells) {
  std::string line = "|";
  for (const std::string& c : cells) line += " " + c + " |";
  std::puts(line.c_str());
}

void print_tables(const std::vector<store_kind>& kinds, const rounds_of& runs, uint64_t pairs, int rounds) {
  const std::string vorn_batch = vorn::bench::vorn_batch;
  const bool batch = runs.count(vorn_batch) != 0;
  std::vector<std::string> head{"µs per call, " + std::to_string(pairs) + " pairs, medians of " +
                                std::to_string(rounds) + " rounds"};
  for (const store_kind& k : kinds) {
    if (k.name != vorn_batch) head.push_back(k.name);
  }
  std::printf("\n");
  print_row(head);
  print_row(std::vector<std::string>(head.size(), "---"));
  for (int r = 0; r < row_count; ++r) {
    std::vector<std::string> line{row_names[r]};
    for (size_t c = 1; c < head.size(); ++c) line.push_back(figure(cell(runs, head[c], row(r))));
    print_row(line);
  }
  for (row r : {fill_in_order, fill_random}) {
    std::vector<std::string> line(head.size());
    line[0] = std::string("fill in a batch, ") + (r == fill_in_order ? "keys in order" : "random order");
    line[1] = batch ? figure(cell(runs, vorn_batch, r)) : "not available";
    print_row(line);
  }

  // Ratios: a batch fill is held to Tkrzw's fill of the same order and to
  // LMDB's fill of it in one transaction.
  std::printf("\n");
  print_row({"ratios, " + std::to_string(pairs) + " pairs", "vorn µs", "Tkrzw hash µs", "vorn / Tkrzw",
             "LMDB µs: txn per call (batch rows: one txn)", "vorn / LMDB"});
  print_row(std::vector<std::string>(6, "---"));
  for (int i = 0; i < row_count + 2; ++i) {
    const bool batch_row = i >= row_count;
    const row r = batch_row ? row(i - row_count) : row(i);
    const bool read = r == read_random || r == read_absent || r == reader_random || r == reader_absent;
    const double v = cell(runs, batch_row ? vorn_batch : "vorn", r);
    const double t = cell(runs, "Tkrzw hash", r);
    const double l = cell(runs, batch_row ? "LMDB, one txn" : "LMDB, txn per call", r);
    const std::string name = batch_row ? std::string("fill in a batch, ") + (i == row_count ? "keys in order"
                                                                                            : "random order")
                                       : row_names[r];
    print_row({name, batch_row && !batch ? "not available" : figure(v), figure(t),
               ratio(v, t, batch_row || read ? "≤ 1" : "≤ 2"), figure(l),
               ratio(v, l, batch_row ? "≤ 1" : read ? nullptr : "≤ 0.5")});
  }

  std::printf("\npeak private memory (RssAnon) of the runs, the largest of the rounds: above the run's start "
              "(the process's start holds the benchmark's key orders and values), and in all\n");
  for (const auto& [name, results] : runs) {
    int64_t above = 0, peak = 0;
    for (const run_result& res : results) {
      above = std::max(above, res.peak_anon_kib - res.start_anon_kib);
      peak = std::max(peak, res.peak_anon_kib);
    }
    std::printf("  %-20s %8.1f MiB above the start, %8.1f MiB in all\n", name.c_str(), mib(above), mib(peak));
  }
  std::printf("  goal for vorn: at most 32 MiB + 2 x the largest record (%d + %d bytes) above the start\n",
              key_bytes, value_bytes);
}

// The cost of the loop alone: making each key's text and finding its value.
double harness_us(const workload& w) {
  key_text key;
  uint64_t sum = 0;
  const auto start = std::chrono::steady_clock::now();
  for (uint64_t i = 0; i < w.pairs; ++i) {
    const uint64_t k = w.fill_order[i];
    sum += static_cast<uint8_t>(key.of(k)[key_bytes - 1]) + static_cast<uint8_t>(w.values.of(k, 0)[0]);
  }
  const std::chrono::duration<double, std::micro> spent = std::chrono::steady_clock::now() - start;
  if (sum == 0) std::printf(" ");  // keeps the loop from being optimised away
  return spent.count() / static_cast<double>(w.pairs);
}

void bench(const std::vector<store_kind>& kinds, uint64_t pairs, int rounds, const fs::path& base) {
  const auto started = std::chrono::steady_clock::now();
  const workload w(pairs);
  std::printf("\n%llu pairs; the loop alone (key text and value) takes %.3f µs per call, not subtracted\n",
              static_cast<unsigned long long>(pairs), harness_us(w));
  rounds_of runs;
  for (int round = 0; round < rounds; ++round) {
    for (size_t j = 0; j < kinds.size(); ++j) {
      const store_kind& kind = kinds[(j + static_cast<size_t>(round)) % kinds.size()];
      sync();  // what earlier runs left to write is not this run's to pay
      const run_result r = run_in_child(kind, w, base);
      runs[kind.name].push_back(r);
      std::printf("round %d, %-20s", round + 1, kind.name.c_str());
      for (int i = 0; i < row_count; ++i) {
        if (!std::isnan(r.us[i])) std::printf(" %s %.3f;", row_names[i], r.us[i]);
      }
      std::printf(" RssAnon %.1f MiB above the start (load %.2f)\n", mib(r.peak_anon_kib - r.start_anon_kib),
                  [] {
                    double load[1] = {NAN};
                    getloadavg(load, 1);
                    return load[0];
                  }());
      std::fflush(stdout);
    }
  }
  print_tables(kinds, runs, pairs, rounds);
  const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - started;
  std::printf("%llu pairs took %.0f s\n", static_cast<unsigned long long>(pairs), spent.count());
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 3;
  fs::path dir = "/tmp";
  std::vector<uint64_t> counts;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--rounds" && i + 1 < argc) {
      rounds = std::atoi(argv[++i]);
    } else if (arg == "--dir" && i + 1 < argc) {
      dir = argv[++i];
    } else if (!arg.empty() && arg.find_first_not_of("0123456789") == std::string::npos) {
      counts.push_back(std::strtoull(arg.c_str(), nullptr, 10));
    } else {
      counts.clear();
      break;
    }
  }
  if (counts.empty() || rounds < 1 ||
      std::any_of(counts.begin(), counts.end(), [](uint64_t n) { return n == 0 || n > UINT32_MAX / 2; })) {
    std::fprintf(stderr, "usage: %s [--rounds R] [--dir DIR] N...   (N pairs, 1 to 2^31 - 1)\n", argv[0]);
    return 2;
  }
  std::string templ = (dir / "peer-bench.XXXXXX").string();
  if (mkdtemp(templ.data()) == nullptr) die("cannot make a directory in " + dir.string());
  const fs::path base = templ;

  const std::vector<store_kind> kinds = vorn::bench::store_kinds();
  std::printf("%d-byte keys (decimal, zero-padded), %d-byte values; no store syncs per call; each run in a process "
              "of its own on new files in %s, removed after it; one writer's handle for the rows of a file, "
              "but for the reads on a reader's handle (the handles opened and closed untimed); µs per call are wall time\n",
              key_bytes, value_bytes, base.c_str());
  for (const store_kind& k : kinds) std::printf("  %s: %s\n", k.name.c_str(), k.settings.c_str());
  for (const std::string& line : vorn::bench::stores_left_out()) std::printf("  %s\n", line.c_str());
  for (uint64_t pairs : counts) bench(kinds, pairs, rounds, base);
  fs::remove_all(base);
  return 0;
}
