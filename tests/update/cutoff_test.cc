// A process cut off inside vorn_store or vorn_delete loses nothing that was
// finished. Each call of a workload runs first in child processes that have
// its first, second, ... write fail (the library ends the process there, as
// a kill would); the file each leaves must open read-only and export exactly
// the pairs after the calls that finished, or after those and the
// interrupted one. The workload splits buckets, doubles the directory
// (several times in one call), pushes and pops free-table blocks, replaces
// and deletes; two stores that double the directory of files made for them
// show the orders that keep a cut harmless.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "tests/support/checked.h"
#include "tests/support/db_builder.h"
#include "tests/support/flat_dump.h"
#include "tests/support/items.h"
#include "tests/support/temp_dir.h"
#include "tests/update/update_fixture.h"

namespace vorn::test {
namespace {

using pair_map = std::map<std::string, std::string>;

struct call {
  enum kind { insert, replace, remove } what;
  std::string key;
  std::string value;
};

void run_call(vorn_db* db, const call& c) {
  switch (c.what) {
    case call::insert:
      (void)vorn_store(db, item(c.key), item(c.value), VORN_INSERT);
      break;
    case call::replace:
      (void)vorn_store(db, item(c.key), item(c.value), VORN_REPLACE);
      break;
    case call::remove:
      (void)vorn_delete(db, item(c.key));
      break;
  }
}

void model_call(pair_map& pairs, const call& c) {
  if (c.what == call::remove) {
    pairs.erase(c.key);
  } else if (c.what == call::replace || pairs.count(c.key) == 0) {
    pairs[c.key] = c.value;
  }
}


// For a database of 128-byte blocks (buckets of 3 entries, a header table of
// 10 spans, a 5-bit directory): stores spread over the directory; then keys
// that agree in their first 7 hash bits, so that the store that overfills
// their bucket splits down to the seventh bit and doubles the directory
// twice; replaces and deletes that free space of every size, and stores that
// take it again; records longer than a block, whose extents go to the
// header's table, which overflows into free-table blocks.
std::vector<call> workload() {
  std::mt19937 rng(7);
  auto value = [&rng](size_t n) {
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(rng() & 0xFF);
    return s;
  };
  auto small = [&]() { return value(rng() % 20); };
  auto large = [&]() { return value(130 + rng() % 300); };
  std::vector<call> calls;
  auto add = [&calls](call::kind what, const std::string& key, std::string v) {
    calls.push_back({what, key, std::move(v)});
  };
  std::vector<std::string> spread;
  for (int i = 0; i < 12; ++i) {
    spread.push_back("s" + std::to_string(i));
    add(call::insert, spread.back(), i % 4 == 0 ? large() : small());
  }
  const std::vector<std::string> deep = keys_where("d", 4, leading_bits(7, 0x45));
  for (const std::string& k : deep) add(call::insert, k, value(110));
  for (int round = 0; round < 2; ++round) {
    for (int i = round; i < 12; i += 3) add(call::replace, spread[i], i % 2 == 0 ? large() : small());
    add(call::remove, deep[round], "");
    add(call::insert, deep[round], round == 1 ? large() : small());
  }
  for (int i = 0; i < 12; i += 4) add(call::remove, spread[i], "");
  for (int i = 0; i < 14; ++i) add(call::insert, "b" + std::to_string(i), value(150 + 7 * i));
  for (int i = 0; i < 14; ++i) add(call::remove, "b" + std::to_string(i), "");
  add(call::insert, "", "");
  add(call::replace, "", large());
  add(call::remove, "", "");
  return calls;
}

// Free-table blocks in the file's chain, or -1 for a chain that loops or
// leaves the file.
int chain_length(const std::vector<uint8_t>& f) {
  const db_header h(const_cast<uint8_t*>(f.data()));
  const int32_t table_bytes = free_table::table_bytes(h.capacity());
  int n = 0;
  for (int32_t off = h.next_table_offset(); off != 0; ++n) {
    if (off < 0 || static_cast<size_t>(off) + table_bytes > f.size() || n > 10000) return -1;
    off = free_table(const_cast<uint8_t*>(f.data()) + off).next_table_offset();
  }
  return n;
}

// Runs `body` in a child process with its standard error closed off; returns
// the child's exit status, or -1 when it did not exit normally.
int in_child(const std::function<int()>& body) {
  const pid_t pid = fork();
  if (pid == 0) {
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 2);
    _exit(body());
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// What a workload went through.
struct run_stats {
  long cuts = 0;
  int max_doublings = 0;  // most directory doublings in one call
  int max_chain = 0;      // most free-table blocks in the chain
  int pops = 0;           // calls after which the chain was shorter
};

// The children start each call from the file the finished calls left
// (restored from a copy) with a handle of their own: what a call writes
// depends on the file alone, since a call ends with every cached bucket
// written back. That the cut children and the long-lived handle write alike
// is checked too: each call makes as many writes in both.
class cut_off_test : public ::testing::Test {
 protected:
  // fresh_: a new database of 128-byte blocks, a size only the file system
  // can choose, so the platform layer reports it for the open.
  void SetUp() override {
    platform::fake_block_size(128);
    vorn_db* db = vorn_open(path_.c_str(), 0, VORN_OPEN_NEW, 0600, nullptr);
    platform::reset();
    ASSERT_NE(db, nullptr);
    vorn_close(db);
    fresh_ = read_file(path_);
  }

  // A writer's handle on `path`; the platform layer's counters start after
  // the open.
  vorn_db* open_writer(const std::string& path) const {
    platform::reset();
    vorn_db* db = vorn_open(path.c_str(), 0, VORN_OPEN_WRITE, 0600, nullptr);
    platform::reset();
    return db;
  }

  // Exports the file at cut_path_ in a child process into *found.
  void export_cut(pair_map* found) {
    const int exported = in_child([&] {
      vorn_db* reader = vorn_open(cut_path_.c_str(), 0, VORN_OPEN_READ, 0600, nullptr);
      if (reader == nullptr) return 20;
      return vorn_dump(reader, dump_path_.c_str(), VORN_OPEN_NEW, 0600) == -1 ? 21 : 0;
    });
    ASSERT_EQ(exported, 0) << "the file left by the cut does not export";
    // A cut may leave free-space records stale, nothing worse: the check
    // finds no damage that a rebuild cannot repair, and the rebuild leaves a
    // clean file with the same pairs.
    const check_counts cut = check_path(cut_path_);
    ASSERT_GE(cut.problems, 0);
    ASSERT_EQ(cut.damaging, 0) << cut.text;
    const int rebuilt = in_child([&] {
      if (vorn_rebuild(cut_path_.c_str(), VORN_OPEN_WRITE, nullptr) != 0) return 30;
      vorn_db* reader = vorn_open(cut_path_.c_str(), 0, VORN_OPEN_READ, 0600, nullptr);
      if (reader == nullptr) return 31;
      const int64_t problems = vorn_check(reader, nullptr, nullptr);
      const int dumped = vorn_dump(reader, rebuilt_dump_path_.c_str(), VORN_OPEN_NEW, 0600);
      return problems != 0 ? 32 : dumped == -1 ? 33 : 0;
    });
    ASSERT_EQ(rebuilt, 0) << "the rebuild of the file left by the cut";
    const std::vector<uint8_t> bytes = read_file(dump_path_);
    pair_list listed;
    std::string why;
    ASSERT_TRUE(parse_dump(std::string(bytes.begin(), bytes.end()), &listed, &why)) << why;
    found->clear();
    found->insert(listed.begin(), listed.end());
    ASSERT_EQ(found->size(), listed.size()) << "a key exported twice";
    const std::vector<uint8_t> rebuilt_bytes = read_file(rebuilt_dump_path_);
    pair_list rebuilt_listed;
    ASSERT_TRUE(parse_dump(std::string(rebuilt_bytes.begin(), rebuilt_bytes.end()), &rebuilt_listed, &why)) << why;
    ASSERT_EQ(pair_map(rebuilt_listed.begin(), rebuilt_listed.end()), *found) << "the rebuild lost or changed pairs";
  }

  // Runs `calls` on the database `base` holding `pairs_before`, each call
  // first in children cut at its first, second, ... write until one
  // finishes. With `until_pop`, new records the size of the
  // header table's largest span follow the calls, taking those spans whole,
  // until the table is half empty and a free-table block comes back.
  run_stats run(std::vector<call> calls, const std::vector<uint8_t>& base, pair_map pairs_before, bool until_pop) {
    run_stats stats;
    write_file(path_, base);
    vorn_db* db = open_writer(path_);
    EXPECT_NE(db, nullptr);
    if (db == nullptr) return stats;
    const size_t planned = calls.size();
    int chain = 0;
    for (size_t i = 0;; ++i) {
      if (i == calls.size()) {
        const db_header h = header_of(db);
        if (!until_pop || stats.pops > 0 || chain == 0 || i == planned + 100 || h.count() == 0) break;
        const std::string key = "c" + std::to_string(i);
        const int32_t size = span_at(h.spans(), h.count() - 1).size;
        calls.push_back({call::insert, key, std::string(static_cast<size_t>(size) - key.size(), 'c')});
      }
      const call& c = calls[i];
      SCOPED_TRACE("call " + std::to_string(i) + ", key " + c.key);
      pair_map pairs_after = pairs_before;
      model_call(pairs_after, c);
      const std::vector<uint8_t> before = read_file(path_);

      long n = 1;
      for (;; ++n) {
        const int cut = in_child([&] {
          write_file(cut_path_, before);
          vorn_db* child = open_writer(cut_path_);
          if (child == nullptr) return 10;
          platform::fail_nth(platform::call::write, n);
          run_call(child, c);
          return 0;  // the call made fewer than n writes
        });
        if (cut == 0) break;
        EXPECT_EQ(cut, 1) << "write " << n;
        ++stats.cuts;
        pair_map found;
        export_cut(&found);
        if (found != pairs_before && found != pairs_after) {
          ADD_FAILURE() << "cut at write " << n << ": " << found.size() << " pairs exported, "
                        << pairs_before.size() << " before the call";
          vorn_close(db);
          return stats;
        }
      }

      const int32_t bits_before = header_of(db).dir_bits();
      platform::reset();
      run_call(db, c);
      EXPECT_EQ(platform::calls(platform::call::write), n - 1) << "the call wrote otherwise in the child";
      stats.max_doublings = std::max(stats.max_doublings, header_of(db).dir_bits() - bits_before);
      const int now = chain_length(read_file(path_));
      EXPECT_GE(now, 0);
      if (now < chain) ++stats.pops;
      chain = now;
      stats.max_chain = std::max(stats.max_chain, chain);
      pairs_before = std::move(pairs_after);
    }
    vorn_close(db);
    const file_report r = check_file(read_file(path_), true, true);
    EXPECT_TRUE(r.problems.empty()) << r.text();
    EXPECT_EQ(r.pairs, pairs_before);
    // Built bases may break rules that only free space depends on (an
    // eof_offset off the block grid); the calls add nothing worse.
    const check_counts checked = check_path(path_);
    EXPECT_EQ(checked.damaging, 0) << checked.text;
    EXPECT_GT(stats.cuts, static_cast<long>(calls.size()));
    return stats;
  }

  temp_dir dir_;
  const std::string path_ = dir_.path("run.db");
  const std::string cut_path_ = dir_.path("cut.db");
  const std::string dump_path_ = dir_.path("cut.dump");
  const std::string rebuilt_dump_path_ = dir_.path("rebuilt.dump");
  std::vector<uint8_t> fresh_;
};

TEST_F(cut_off_test, EveryWriteLeavesThePairsOfBeforeOrAfterTheInterruptedCall) {
  const run_stats stats = run(workload(), fresh_, {}, true);
  const check_counts checked = check_path(path_);
  EXPECT_EQ(checked.problems, 0) << checked.text;
  EXPECT_GE(stats.max_doublings, 2) << "no call doubled the directory twice";
  EXPECT_GT(stats.max_chain, 0) << "no free-table block was pushed";
  EXPECT_GT(stats.pops, 0) << "no free-table block was popped";
}

// Stores that double the directory of a file with 128 buckets of local_bits
// 7 under a 7-bit directory (block size 512). One bucket holds 22 keys that
// agree in their first `shared_bits` hash bits, and the key stored next
// agrees with them in one bit more and has a 0 after it: it lands in the low
// bucket, after shared_bits - 6 doublings in one call.
struct doubling_case {
  const char* name;
  int32_t shared_bits;
  int32_t bucket_spans;  // spans of 300 bytes in that bucket's list
  int32_t table_spans;   // spans of 100 bytes in the header's table
  int max_chain;         // free-table blocks the store pushes
};

class DoublingCutOff : public cut_off_test, public ::testing::WithParamInterface<doubling_case> {};

INSTANTIATE_TEST_SUITE_P(
    Cases, DoublingCutOff,
    ::testing::Values(
        // The replaced directory, freed at the end of the split, goes to the
        // header's table and on into the new bucket's empty list, where a
        // record allocated after the split would find it: the record must be
        // written before.
        doubling_case{"record_before_the_split", 7, 0, 0, 0},
        // Directories replaced by one split are freed oldest last: the oldest
        // is the one the file still uses. Here freeing one fills the header's
        // table and freeing the next pushes a free-table block, which is
        // written at once into the first span of the table large enough; the
        // bucket keeps enough spans not to take one from the table.
        doubling_case{"directory_in_use_freed_last", 9, VORN_BUCKET_SPANS, 57, 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_P(DoublingCutOff, EveryWriteLeavesThePairsOfBeforeOrAfterTheStore) {
  const doubling_case& c = GetParam();
  constexpr int32_t B = 512;
  const int32_t pattern = 0x45 << (c.shared_bits - 7);  // the shared leading bits
  db_builder b(B);
  for (int32_t i = 0; i < 128; ++i) {
    b.bucket_at(2 * B + B * i, 7);
    b.dir_run(i, i, 2 * B + B * i);
  }
  const int32_t deep = 2 * B + B * 0x45;
  int32_t at = 2 * B + B * 128;
  for (int32_t k = 0; k < c.bucket_spans; ++k, at += 300) {
    set_span_at(bucket(const_cast<uint8_t*>(b.image().data()) + deep).free_spans(), k, {300, at});
  }
  b.put32_at(deep, c.bucket_spans);
  for (int32_t k = 0; k < c.table_spans; ++k, at += 100) set_span_at(b.header().spans(), k, {100, at});
  b.header().set_count(c.table_spans);
  b.cut(at);
  pair_map pairs;
  for (const std::string& k : keys_where("d", 22, leading_bits(c.shared_bits, pattern))) {
    b.put(deep, k, "v");
    pairs[k] = "v";
  }
  b.header().set_eof_offset(static_cast<int32_t>(b.length()));
  const std::vector<uint8_t> base = b.image();
  const file_report r = check_file(base);
  ASSERT_TRUE(r.problems.empty()) << r.text();

  const std::string last = keys_where("e", 1, leading_bits(c.shared_bits + 2, pattern << 2)).front();
  const run_stats stats = run({{call::insert, last, std::string(100, 'v')}}, base, pairs, false);
  EXPECT_EQ(stats.max_doublings, c.shared_bits - 6);
  EXPECT_EQ(stats.max_chain, c.max_chain);
}

}  // namespace
}  // namespace vorn::test
