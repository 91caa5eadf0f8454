// What the all-or-nothing load costs: vorn_load (a new file beside the
// database, renamed into place at the end; an existing database copied
// first) against a load straight into the database with vorn_open and
// vorn_load_stream (what vornimport did before), interleaved A B A B in one
// process, medians. Prints figures and judges nothing.
//
//   load_bench DIR [base pairs, default 400000] [rounds, default 5]
//
// Three cases, keys "key%010d" with 100-byte values, block size 4096:
//   new      the dump of all base pairs into a missing database;
//   small    a dump of 1,000 new pairs into a database of the base pairs;
//   half     a dump of base/2 new pairs into a database of the base pairs.
// Before each timed load the database is laid down afresh from a copy made
// once (not timed) and synced, so both ways start from the same cached bytes.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "vorn/core/dump_format.h"
#include "vorn/vorn.h"

namespace {

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "load_bench: %s\n", what);
  std::exit(1);
}

std::string key_of(uint32_t i) {
  char key[16];
  std::snprintf(key, sizeof key, "key%010u", i);
  return key;
}

void append32(std::string* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<char>(v >> (8 * i)));
}

// A dump of the pairs first .. first + n - 1.
std::string dump_of(uint32_t first, uint32_t n) {
  std::string out = std::string(vorn::dump_banner) + "bench" + vorn::dump_separator;
  for (uint32_t i = first; i < first + n; ++i) {
    const std::string key = key_of(i);
    append32(&out, static_cast<uint32_t>(key.size()));
    out += key;
    append32(&out, 100);
    out.append(100, static_cast<char>('a' + i % 26));
  }
  return out;
}

// Written and synced: a timed load must not pay for putting the starting
// database on the disk (an in-place load's last sync would, a rename over an
// unsynced file would not).
void write_whole(const std::string& path, const std::string& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() || std::fflush(f) != 0 ||
      fsync(fileno(f)) != 0 || std::fclose(f) != 0) {
    die("cannot write a scratch file");
  }
}

std::string read_whole(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) die("cannot read a scratch file");
  std::string out;
  char buf[1 << 16];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
  std::fclose(f);
  return out;
}

// The old way: stores straight into the database.
void load_in_place(const std::string& db_path, std::string& dump) {
  FILE* in = fmemopen(dump.data(), dump.size(), "rb");
  vorn_db* db = vorn_open(db_path.c_str(), 4096, VORN_OPEN_CREATE, 0600, nullptr);
  if (db == nullptr || vorn_load_stream(db, in, VORN_INSERT, nullptr) < 0) die(vorn_strerror(vorn_errno));
  vorn_close(db);
  std::fclose(in);
}

void load_all_or_nothing(const std::string& db_path, std::string& dump) {
  FILE* in = fmemopen(dump.data(), dump.size(), "rb");
  if (vorn_load(db_path.c_str(), 4096, VORN_OPEN_CREATE, 0600, nullptr, in, VORN_INSERT, nullptr) < 0) {
    die(vorn_strerror(vorn_errno));
  }
  std::fclose(in);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void run_case(const char* name, const std::string& db_path, const std::string* base, std::string dump,
              int rounds) {
  std::vector<double> times[2];
  for (int r = 0; r < rounds; ++r) {
    for (int way = 0; way < 2; ++way) {
      (void)unlink(db_path.c_str());
      if (base != nullptr) write_whole(db_path, *base);
      const auto start = std::chrono::steady_clock::now();
      if (way == 0) {
        load_in_place(db_path, dump);
      } else {
        load_all_or_nothing(db_path, dump);
      }
      times[way].push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
  }
  const double a = median(times[0]), b = median(times[1]);
  std::printf("%-6s database %9zu bytes, dump %9zu bytes: in place %8.3f s, all or nothing %8.3f s, ratio %.2f\n",
              name, base != nullptr ? base->size() : size_t{0}, dump.size(), a, b, b / a);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) die("usage: load_bench DIR [base pairs] [rounds]");
  const std::string dir = argv[1];
  const uint32_t pairs = argc > 2 ? static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10)) : 400000;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 5;
  const std::string db_path = dir + "/load_bench.vorn";
  std::printf("load bench: %u base pairs, %d rounds, medians\n", pairs, rounds);

  run_case("new", db_path, nullptr, dump_of(0, pairs), rounds);
  (void)unlink(db_path.c_str());
  std::string all = dump_of(0, pairs);
  load_in_place(db_path, all);
  const std::string base = read_whole(db_path);
  run_case("small", db_path, &base, dump_of(pairs, 1000), rounds);
  run_case("half", db_path, &base, dump_of(pairs, pairs / 2), rounds);
  (void)unlink(db_path.c_str());
  return 0;
}
