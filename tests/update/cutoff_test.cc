// A process cut off inside vorn_store or vorn_delete loses nothing that was
// finished. Each call of a workload runs first in child processes that have
// its first, second, ... write fail (the call ends there, and the child
// with it, as a kill would end it); the file each leaves must open read-only and export exactly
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
#include <string>
#include <vector>

#include "tests/support/checked.h"
#include "tests/support/db_builder.h"
#include "tests/support/flat_dump.h"
#include "tests/support/items.h"
#include "tests/support/temp_dir.h"
#include "tests/support/workload.h"
#include "tests/update/update_fixture.h"

namespace vorn::test {
namespace {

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
    // A cut leaves no problem at all: at worst space that nothing uses or
    // lists (which the check does not count); and the rebuild leaves a clean
    // file with the same pairs.
    const check_counts cut = check_path(cut_path_);
    ASSERT_EQ(cut.problems, 0) << cut.text;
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
  run_stats run(std::vector<update_call> calls, const std::vector<uint8_t>& base, pair_map pairs_before, bool until_pop) {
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
        calls.push_back(taking_largest_span(h, i));
      }
      const update_call& c = calls[i];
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
          const int result = run_call(child, c);
          // The failed write ends the call with code 4 and nothing more is
          // written: the process stops there, as a kill would stop it.
          if (platform::calls(platform::call::write) < n) return 0;  // the call made fewer than n writes
          return result == -1 && vorn_errno == VORN_E_WRITE ? 1 : 11;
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
    const check_counts checked = check_path(path_);
    EXPECT_EQ(checked.problems, 0) << checked.text;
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
  const run_stats stats = run(mixed_workload(128), fresh_, {}, true);
  EXPECT_GE(stats.max_doublings, 2) << "no call doubled the directory twice";
  EXPECT_GT(stats.max_chain, 0) << "no free-table block was pushed";
  EXPECT_GT(stats.pops, 0) << "no free-table block was popped";
}

// The stores of doubling_cases(), which double the directory several times.
class DoublingCutOff : public cut_off_test, public ::testing::WithParamInterface<doubling_case> {};

INSTANTIATE_TEST_SUITE_P(Cases, DoublingCutOff, ::testing::ValuesIn(doubling_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(DoublingCutOff, EveryWriteLeavesThePairsOfBeforeOrAfterTheStore) {
  const doubling_case& c = GetParam();
  const prepared_workload w = doubling_workload(c);
  const file_report r = check_file(w.base);
  ASSERT_TRUE(r.problems.empty()) << r.text();

  const run_stats stats = run(w.calls, w.base, w.pairs, false);
  EXPECT_EQ(stats.max_doublings, c.shared_bits - 6);
  EXPECT_EQ(stats.max_chain, c.max_chain);
}

}  // namespace
}  // namespace vorn::test
