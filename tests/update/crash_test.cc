// A writer cut off at any write leaves a file that reads right and can be
// written on. The workloads run on in-memory files, and at every write
// boundary of every call (before each write, and after the call's last one;
// for a power loss also before each sync) the file is taken as a crash there
// would leave it:
// - process death: every write made so far is in the file;
// - power loss (the writer opened with VORN_FLAG_SYNC): the image of the last
//   sync, with each write made since kept or dropped (all writes but one,
//   for each one; and seeded random choices).
// Each image must pass vorn_check without a single problem (space that
// belongs to nothing is no problem) and the independent check of
// tests/support/file_check.h, and export the pairs of the calls that
// returned, with those of the interrupted call as before or after it. Then a
// new writer makes further calls on it (deletes, replaces with other sizes,
// inserts the size of the records just freed, so that the allocator hands
// out what the free lists hold); its export must equal a model pair for
// pair, and vorn_check find nothing again. Damage is looked for before
// anything is written into an image, since a damaged file can make the
// library end the process.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "tests/support/built_db.h"
#include "tests/support/checked.h"
#include "tests/support/file_check.h"
#include "tests/support/flat_dump.h"
#include "tests/support/workload.h"
#include "vorn/core/db.h"
#include "vorn/core/platform.h"
#include "vorn/update/batch.h"

namespace vorn::test {
namespace {

constexpr int further_calls = 300;
// Random choices of kept writes per power-loss boundary, beside the
// all-but-one images.
constexpr int random_choices = 4;
// Failures described in full in the test's message; all are counted. A run
// stops after max_failed_images: a damaged writer can leave thousands.
constexpr size_t failures_described = 4;
constexpr long max_failed_images = 200;

// The image being worked on, for the message of a fatal error (which ends
// the process).
std::string fatal_context;
void on_fatal(const char* message) {
  std::fprintf(stderr, "vorn_fatal \"%s\" while working on: %s\n", message, fatal_context.c_str());
}

enum class cut_kind { process_death, power_loss };

struct workload_case {
  const char* name;
  int32_t block_size;  // of a fresh database for the mixed workload; 0: a doubling case
  size_t doubling;     // which of doubling_cases()
  // Further calls on one image in so many after a process death, and after
  // a power loss (a seeded choice), to keep the run short; every image is
  // checked and exported.
  int further_every_death;
  int further_every_loss;
  // Calls a batch (vorn_batch_begin ... vorn_batch_end) holds; 0: no
  // batches. A batch parks at most 4 buckets before a call's end carries
  // it to the file, so that batches are also cut inside such flushes.
  int batch_calls = 0;
};

void PrintTo(const workload_case& w, std::ostream* os) { *os << w.name; }
void PrintTo(cut_kind k, std::ostream* os) { *os << (k == cut_kind::power_loss ? "power loss" : "process death"); }

const workload_case workload_cases[] = {
    {"mixed_128", 128, 0, 1, 4},
    {"mixed_512", 512, 0, 2, 8},
    {"mixed_4096", 4096, 0, 4, 16},
    {"record_before_the_split", 0, 0, 1, 1},
    {"directory_in_use_freed_last", 0, 1, 1, 1},
    {"batched_mixed_128", 128, 0, 2, 8, 25},
    {"batched_mixed_4096", 4096, 0, 4, 16, 25},
    {"batched_doubling", 0, 0, 1, 1, 7},
};

constexpr int32_t batch_parked_budget = 4;

// What a run went through, and what failed.
struct tally {
  long cut_points = 0;
  long images = 0;
  long continued = 0;  // images that took the further calls
  long failed_images = 0;
  std::map<std::string, long> failed_by_check;
  std::vector<std::string> described;
  int max_doublings = 0;  // most directory doublings in one call
  int max_chain = 0;      // most free-table blocks in the chain
  int pops = 0;           // calls after which the chain was shorter

  void fail(const std::string& check, const std::string& where, const std::string& what) {
    ++failed_images;
    ++failed_by_check[check];
    if (described.size() >= failures_described) return;
    // The first lines of `what`, indented under the cut point.
    std::string text = where + ":\n  " + check + ": ";
    int lines = 0;
    for (size_t at = 0; at < what.size() && lines < 8; ++lines) {
      const size_t end = std::min(what.find('\n', at), what.size());
      text += (lines > 0 ? "\n    " : "") + what.substr(at, end - at);
      at = end + 1;
    }
    described.push_back(text);
  }
  bool given_up() const { return failed_images >= max_failed_images; }
  std::string summary(const std::string& name) const {
    std::string s = name + ": " + std::to_string(cut_points) + " cut points, " + std::to_string(images) +
                    " images (" + std::to_string(continued) + " taken on with " + std::to_string(further_calls) +
                    " further calls); " + std::to_string(failed_images) + " images failed";
    if (given_up()) s += " (the run stopped there)";
    for (const auto& [check, n] : failed_by_check) s += ", " + std::to_string(n) + " by " + check;
    return s;
  }
};

std::string quoted(const std::string& key) { return "'" + key + "'"; }

// Whether each key of any of the maps is in `found` as in one of `allowed`
// (absent where that one lacks it): what a cut inside a batch may leave.
bool each_key_as_in_one(const pair_map& found, const std::vector<const pair_map*>& allowed) {
  std::set<std::string> keys;
  for (const auto& [k, v] : found) keys.insert(k);
  for (const pair_map* a : allowed) {
    for (const auto& [k, v] : *a) keys.insert(k);
  }
  for (const std::string& k : keys) {
    const auto f = found.find(k);
    const bool some = std::any_of(allowed.begin(), allowed.end(), [&](const pair_map* a) {
      const auto w = a->find(k);
      return w == a->end() ? f == found.end() : f != found.end() && f->second == w->second;
    });
    if (!some) return false;
  }
  return true;
}

// How `found` differs from `wanted`, key by key.
std::vector<std::string> differences(const pair_map& found, const pair_map& wanted) {
  std::vector<std::string> lines;
  for (const auto& [key, value] : wanted) {
    const auto it = found.find(key);
    if (it == found.end()) {
      lines.push_back(quoted(key) + " lost (" + std::to_string(value.size()) + " bytes)");
    } else if (it->second != value) {
      lines.push_back(quoted(key) + " holds " + std::to_string(it->second.size()) + " other bytes than its " +
                      std::to_string(value.size()));
    }
  }
  for (const auto& [key, value] : found) {
    if (wanted.count(key) == 0) lines.push_back(quoted(key) + " appeared (" + std::to_string(value.size()) + " bytes)");
  }
  return lines;
}

// The first few differences, on one line.
std::string difference_text(const std::vector<std::string>& lines) {
  std::string text = std::to_string(lines.size()) + " pairs differ:";
  for (size_t i = 0; i < lines.size() && i < 6; ++i) text += " " + lines[i] + ";";
  return text;
}

// The pairs the export of the database `path` lists; false with the reason.
bool exported_pairs(const std::string& path, pair_map* pairs, std::string* why) {
  vorn_db* db = vorn_open(path.c_str(), 0, VORN_OPEN_READ, 0, on_fatal);
  if (db == nullptr) {
    *why = std::string("does not open for reading: ") + vorn_strerror(vorn_errno);
    return false;
  }
  std::string dump;
  const int visited = dump_to_memory(db, &dump);
  vorn_close(db);
  pair_list listed;
  if (visited < 0 || !parse_dump(dump, &listed, why)) {
    if (visited < 0) *why = std::string("the export fails: ") + vorn_strerror(vorn_errno);
    return false;
  }
  pairs->clear();
  pairs->insert(listed.begin(), listed.end());
  if (pairs->size() != listed.size()) *why = "a key exported twice";
  return pairs->size() == listed.size();
}

// The image cut at eof_offset: what lies past it belongs to nothing, and
// check_file would count the excess length against the file.
std::vector<uint8_t> below_eof(std::vector<uint8_t> bytes) {
  if (bytes.size() >= VORN_HEADER_FIXED_BYTES) {
    const int32_t eof = db_header(bytes.data()).eof_offset();
    if (eof >= 0 && static_cast<size_t>(eof) < bytes.size()) bytes.resize(static_cast<size_t>(eof));
  }
  return bytes;
}

// The next further call on a database holding `model`: a delete, a replace
// by a value of another size, or an insert the size of the record freed
// last (taken off `freed`), so that it can take that very space.
update_call further_call(const pair_map& model, std::vector<size_t>& freed, std::mt19937& rng, int n,
                         int32_t block_size) {
  // Bytes of a cheap generator seeded from rng: values of thousands of bytes
  // stay distinct without a draw of rng per byte.
  auto value = [&rng](size_t size) {
    std::string s(size, '\0');
    char* p = s.data();  // not the string's iterators, slow in a debug build
    uint32_t x = static_cast<uint32_t>(rng());
    for (size_t i = 0; i < size; ++i) {
      x = x * 1664525u + 1013904223u;
      p[i] = static_cast<char>(x >> 24);
    }
    return s;
  };
  const uint32_t pick = model.empty() ? 2 : rng() % 3;
  if (pick < 2) {
    const auto it = std::next(model.begin(), static_cast<long>(rng() % model.size()));
    freed.push_back(it->first.size() + it->second.size());
    if (pick == 0) return {update_call::remove, it->first, ""};
    size_t size = rng() % (2 * static_cast<size_t>(block_size));
    if (size == it->second.size()) ++size;
    return {update_call::replace, it->first, value(size)};
  }
  const std::string key = "f" + std::to_string(n);
  size_t record = rng() % static_cast<size_t>(block_size);
  if (!freed.empty()) {
    record = freed.back();
    freed.pop_back();
  }
  return {update_call::insert, key, value(record > key.size() ? record - key.size() : 0)};
}

class Crash : public ::testing::TestWithParam<std::tuple<workload_case, cut_kind>> {
 protected:
  void SetUp() override {
    platform::reset();
    platform::use_memory_files(true);
  }
  void TearDown() override {
    platform::reset();
    platform::use_memory_files(false);
    platform::drop_memory_files();
  }

  const workload_case& workload() const { return std::get<0>(GetParam()); }
  bool power_loss() const { return std::get<1>(GetParam()) == cut_kind::power_loss; }
  int32_t writer_flags() const { return VORN_OPEN_WRITE | (power_loss() ? VORN_FLAG_SYNC : 0); }

  // The workload's base file, pairs and calls.
  prepared_workload prepare() {
    const workload_case& w = workload();
    if (w.block_size == 0) {
      block_size_ = 512;
      return doubling_workload(doubling_cases()[w.doubling]);
    }
    block_size_ = w.block_size;
    // Below 512 bytes, only the file system's block size can choose it.
    if (w.block_size < 512) platform::fake_block_size(w.block_size);
    vorn_db* db = vorn_open("fresh", w.block_size < 512 ? 0 : w.block_size, VORN_OPEN_NEW, 0600, on_fatal);
    platform::reset();
    prepared_workload p;
    EXPECT_NE(db, nullptr);
    if (db == nullptr) return p;
    vorn_close(db);
    platform::memory_file("fresh", &p.base);
    p.calls = mixed_workload(w.block_size);
    return p;
  }

  // The file as a crash now would find it: for a process death the bytes
  // alone, as synced with nothing pending.
  platform::crash_image take() const {
    platform::crash_image image;
    if (power_loss()) {
      platform::crash_image_of(work_, &image);
    } else {
      platform::memory_file(work_, &image.synced);
    }
    return image;
  }

  // The images of one cut point: the one file of a process death, or the
  // power losses' choices of kept writes, each with what it kept.
  std::vector<std::pair<std::vector<uint8_t>, std::string>> images_of(const platform::crash_image& image) {
    const size_t n = image.pending.size();
    if (n == 0) return {{image.synced, power_loss() ? "nothing pending since the last sync" : "process death"}};
    std::string pending = std::to_string(n) + " writes pending since the last sync:";
    for (size_t i = 0; i < n && i < 10; ++i) {
      const platform::file_change& c = image.pending[i];
      pending += " #" + std::to_string(i + 1) + " " +
                 (c.truncation ? "cut to " + std::to_string(c.offset)
                               : std::to_string(c.bytes.size()) + " bytes at " + std::to_string(c.offset));
    }
    std::set<std::vector<bool>> chosen;
    std::vector<std::vector<bool>> order;
    for (size_t drop = 0; drop < n; ++drop) {
      std::vector<bool> kept(n, true);
      kept[drop] = false;
      if (chosen.insert(kept).second) order.push_back(kept);
    }
    for (int r = 0; r < random_choices; ++r) {
      std::vector<bool> kept(n);
      for (size_t i = 0; i < n; ++i) kept[i] = (rng_() & 1) != 0;
      if (chosen.insert(kept).second) order.push_back(kept);
    }
    std::vector<std::pair<std::vector<uint8_t>, std::string>> images;
    for (const std::vector<bool>& kept : order) {
      std::string list;
      for (size_t i = 0; i < n; ++i) {
        if (kept[i]) list += (list.empty() ? "" : ",") + std::to_string(i + 1);
      }
      images.emplace_back(platform::after_power_loss(image, kept), "power loss keeping writes {" + list + "} of " + pending);
    }
    return images;
  }

  // Checks every image of the cut point `where`, whose exported pairs must
  // be one of `allowed` (with per_key, key by key: a cut inside a batch).
  void examine(const platform::crash_image& image, const std::string& where,
               const std::vector<const pair_map*>& allowed, bool per_key = false) {
    ++t_.cut_points;
    for (const auto& [bytes, which] : images_of(image)) {
      ++t_.images;
      examine_image(bytes, where + ", " + which + " (image " + std::to_string(t_.images) + ")", allowed, per_key);
    }
  }

  void examine_image(const std::vector<uint8_t>& bytes, const std::string& where,
                     const std::vector<const pair_map*>& allowed, bool per_key) {
    fatal_context = where;
    platform::set_memory_file(image_, bytes);
    const check_counts checked = check_path(image_);
    if (checked.problems != 0) {
      t_.fail("vorn_check", where, checked.problems < 0 ? "the check fails" : checked.text);
      return;
    }
    const file_report report = check_file(below_eof(bytes), true, true);
    if (!report.problems.empty()) {
      t_.fail("file_check", where, report.text());
      return;
    }
    pair_map found;
    std::string why;
    if (!exported_pairs(image_, &found, &why)) {
      t_.fail("export", where, why);
      return;
    }
    const bool as_allowed = per_key ? each_key_as_in_one(found, allowed)
                                    : std::any_of(allowed.begin(), allowed.end(),
                                                  [&](const pair_map* a) { return *a == found; });
    if (!as_allowed) {
      std::vector<std::string> closest = differences(found, *allowed.front());
      for (const pair_map* a : allowed) {
        std::vector<std::string> d = differences(found, *a);
        if (d.size() < closest.size()) closest = std::move(d);
      }
      t_.fail("pairs", where,
              std::string(per_key               ? "a pair of the batch in none of its states: "
                          : allowed.size() > 1 ? "neither the pairs of before nor of after the call: "
                                               : "not the pairs of the calls that returned: ") +
                  difference_text(closest));
      return;
    }
    const int every = power_loss() ? workload().further_every_loss : workload().further_every_death;
    if (every > 1 && sampler_() % static_cast<uint32_t>(every) != 0) return;
    ++t_.continued;
    go_on(found, where);
  }

  // The further calls on the image through a new writer, then its export
  // against the model and vorn_check.
  void go_on(pair_map model, const std::string& where) {
    vorn_db* db = vorn_open(image_.c_str(), 0, writer_flags(), 0600, on_fatal);
    if (db == nullptr) {
      t_.fail("writing on", where, std::string("does not open for writing: ") + vorn_strerror(vorn_errno));
      return;
    }
    std::mt19937 rng(static_cast<uint32_t>(t_.images));
    std::vector<size_t> freed;
    for (int n = 0; n < further_calls; ++n) {
      const update_call c = further_call(model, freed, rng, n, block_size_);
      fatal_context = where + ", further call " + std::to_string(n + 1) + ": " + describe(c);
      if (run_call(db, c) != 0) {
        t_.fail("writing on", fatal_context, std::string("refused: ") + vorn_strerror(vorn_errno));
        vorn_close(db);
        return;
      }
      model_call(model, c);
    }
    vorn_close(db);
    fatal_context = where + ", after the further calls";
    pair_map found;
    std::string why;
    if (!exported_pairs(image_, &found, &why)) {
      t_.fail("writing on", fatal_context, why);
    } else if (found != model) {
      t_.fail("writing on", fatal_context, difference_text(differences(found, model)));
    } else if (const check_counts checked = check_path(image_); checked.problems != 0) {
      t_.fail("writing on", fatal_context, "vorn_check: " + checked.text);
    }
  }

  // Runs `action` (a call, or the end of a batch) on the writer and examines
  // the images of its cut points: before each write but the first (before
  // that one the file is as the previous action left it) and, for a power
  // loss, before each sync, with pairs as one of `inside`; then after its
  // last write, with pairs as one of `done`.
  template <class F>
  void observe(F&& action, const std::string& text, const std::vector<const pair_map*>& inside,
               const std::vector<const pair_map*>& done, bool per_key) {
    struct shot {
      platform::crash_image image;
      bool before_sync;
      long writes;  // made before the cut
    };
    std::vector<shot> shots;
    long writes = 0;
    platform::before_memory_change([&](platform::call what, long) {
      if (what == platform::call::write) {
        if (writes > 0) shots.push_back({take(), false, writes});
        ++writes;
      } else if (power_loss() && (what == platform::call::fsync || what == platform::call::fdatasync)) {
        shots.push_back({take(), true, writes});
      }
    });
    fatal_context = "the workload's writer, " + text;
    action();
    platform::before_memory_change(nullptr);
    const std::string of = " of " + std::to_string(writes);
    for (const shot& s : shots) {
      examine(s.image,
              text + (s.before_sync ? ", cut before the sync after write " + std::to_string(s.writes) + of
                                    : ", cut before write " + std::to_string(s.writes + 1) + of),
              inside, per_key);
    }
    if (writes > 0) examine(take(), text + ", after its " + std::to_string(writes) + " writes", done, per_key);
  }

  // Runs the workload through one writer, examining the images of every cut
  // point of every call (and of every batch's end). The mixed workloads that
  // fill the header's table go on with new records that take its largest
  // spans whole until a free-table block comes back (not in batches, which
  // take no span from a list).
  void run(prepared_workload w) {
    const int batch_calls = workload().batch_calls;
    const bool until_pop = workload().block_size != 0 && fills_header_table(block_size_) && batch_calls == 0;
    platform::set_memory_file(work_, w.base);
    examine(take(), "before the first call", {&w.pairs});
    vorn_db* db = vorn_open(work_.c_str(), 0, writer_flags(), 0600, on_fatal);
    ASSERT_NE(db, nullptr) << vorn_strerror(vorn_errno);
    pair_map before = w.pairs;
    const size_t planned = w.calls.size();
    int chain = 0;
    // In a batch: the pairs at its start and after each of its calls.
    std::vector<pair_map> states;
    auto state_list = [&states]() {
      std::vector<const pair_map*> list;
      for (const pair_map& p : states) list.push_back(&p);
      return list;
    };
    auto end_batch = [&](size_t calls) {
      const std::string text = "the end of the batch after call " + std::to_string(calls);
      observe([&] { EXPECT_EQ(vorn_batch_end(db), 0) << vorn_strerror(vorn_errno); }, text, state_list(),
              {&before}, true);
      states.clear();
    };
    for (size_t i = 0;; ++i) {
      if (t_.given_up()) break;
      if (i == w.calls.size()) {
        const db_header h = header_of(db);
        if (!until_pop || t_.pops > 0 || chain == 0 || i == planned + 100 || h.count() == 0) break;
        w.calls.push_back(taking_largest_span(h, i));
      }
      if (batch_calls > 0 && states.empty()) {
        ASSERT_EQ(vorn_batch_begin(db), 0) << vorn_strerror(vorn_errno);
        set_batch_budget(db, batch_parked_budget);
        states.push_back(before);
      }
      const update_call& c = w.calls[i];
      pair_map after = before;
      model_call(after, c);
      const std::string call_text = "call " + std::to_string(i + 1) + " (" + describe(c) + ")";
      const int32_t bits_before = header_of(db).dir_bits();
      if (batch_calls > 0) {
        std::vector<const pair_map*> allowed = state_list();
        allowed.push_back(&after);
        observe([&] { run_call(db, c); }, call_text, allowed, allowed, true);
      } else {
        observe([&] { run_call(db, c); }, call_text, {&before, &after}, {&after}, false);
      }

      t_.max_doublings = std::max(t_.max_doublings, header_of(db).dir_bits() - bits_before);
      std::vector<uint8_t> now;
      platform::memory_file(work_, &now);
      const int length = chain_length(now);
      EXPECT_GE(length, 0) << call_text;
      if (length < chain) ++t_.pops;
      chain = length;
      t_.max_chain = std::max(t_.max_chain, chain);
      before = std::move(after);
      if (batch_calls > 0) {
        states.push_back(before);
        if (states.size() > static_cast<size_t>(batch_calls)) end_batch(i + 1);
      }
    }
    if (!states.empty()) end_batch(w.calls.size());
    vorn_close(db);
    std::vector<uint8_t> file;
    platform::memory_file(work_, &file);
    const file_report r = check_file(file, true, true);
    EXPECT_TRUE(r.problems.empty()) << r.text();
    EXPECT_EQ(r.pairs, before);
  }

  // That the workload, run to its end, went through the steps it is made
  // for.
  void expect_workload_shape() const {
    const workload_case& w = workload();
    if (w.block_size == 0) {
      const doubling_case& c = doubling_cases()[w.doubling];
      EXPECT_EQ(t_.max_doublings, c.shared_bits - 6);
      // A batch gives back only when it is carried to the file.
      if (w.batch_calls == 0) {
        EXPECT_EQ(t_.max_chain, c.max_chain);
      }
      return;
    }
    EXPECT_GE(t_.max_doublings, 2) << "no call doubled the directory twice";
    if (fills_header_table(w.block_size) && w.batch_calls == 0) {
      EXPECT_GT(t_.max_chain, 0) << "no free-table block was pushed";
      EXPECT_GT(t_.pops, 0) << "no free-table block was popped";
    }
  }

  const std::string work_ = "work.db";
  const std::string image_ = "image.db";
  int32_t block_size_ = 0;
  std::mt19937 rng_{1};      // the random choices of kept writes
  std::mt19937 sampler_{2};  // the images that take further calls
  tally t_;
};

TEST_P(Crash, EveryCutLeavesAFileThatReadsRightAndTakesFurtherCalls) {
  const workload_case& w = workload();
  run(prepare());
  const std::string name =
      std::string(w.name) + (power_loss() ? ", power loss (VORN_FLAG_SYNC)" : ", process death");
  std::printf("[ crash    ] %s\n", t_.summary(name).c_str());
  RecordProperty("cut_points", static_cast<int>(t_.cut_points));
  RecordProperty("images", static_cast<int>(t_.images));
  RecordProperty("continued", static_cast<int>(t_.continued));
  RecordProperty("failed_images", static_cast<int>(t_.failed_images));

  if (!t_.given_up()) expect_workload_shape();
  std::string described;
  for (const std::string& d : t_.described) described += d + "\n";
  EXPECT_EQ(t_.failed_images, 0) << t_.summary(name) << "\nThe first failures:\n" << described;
}

INSTANTIATE_TEST_SUITE_P(Workloads, Crash,
                         ::testing::Combine(::testing::ValuesIn(workload_cases),
                                            ::testing::Values(cut_kind::process_death, cut_kind::power_loss)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) == cut_kind::power_loss ? "_power_loss" : "_process_death");
                         });

}  // namespace
}  // namespace vorn::test
