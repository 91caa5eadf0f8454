// The export's fast path: the traversal planned a group of buckets ahead,
// the group's records copied out of the mapped file, the group's output
// written at once.
//
// The step-by-step export costs a positioning and a read per record, and
// copies every key and value twice. The records of one bucket lie anywhere
// in the file, so reading them in traversal order is random access; here a
// group of up to group_entries records is first planned (walk_from, the very
// steps the traversal takes, on buckets taken from the mapping), then copied
// from the mapped file with the records some places ahead asked for early,
// then its output leaves in one write, made by a second thread while the
// next group is planned and copied. The mapped pages are the file's, shared
// with the kernel's page cache; the process's own memory is the group's
// buffers, whatever the file's size.
//
// Why the bytes are the same. For an entry whose stored hash is
// compute_hash of its key, and whose hash's directory entry names the bucket
// the entry lies in, the step-by-step export's vorn_fetch and vorn_next_key
// are answered by the entry cache without probing or reading, and leave the
// traversal at the key's directory index: its record is written as it is in
// the file and the walk goes on from that index. A planned entry is taken
// only when all of that holds and its record lies in the file; the first
// that does not (and the first whose key does not hash to its stored hash,
// found while copying) is handed to stepwise_step, the reference path's own
// step, with the handle as the reference path would have it there: the
// same buckets in the same cache slots (load_bucket's choice of slot is
// replayed for every bucket the plan entered), the same entry caches,
// directory index, probe budget and cycle watch. The bounds on record bytes
// and the cycle watch are applied entry by entry in traversal order.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <thread>

#include "vorn/access/cache.h"
#include "vorn/access/dump_run.h"
#include "vorn/access/lookup.h"
#include "vorn/access/traverse.h"
#include "vorn/core/file_io.h"
#include "vorn/core/platform.h"

namespace vorn {
namespace {

// The largest group. The buffers shrink with the file, so that no buffer is
// larger than the file (small files take more, smaller groups).
constexpr int64_t group_entries_max = 1 << 17;
constexpr int64_t group_output_max = 4 << 20;
constexpr int64_t group_crossings_max = 1 << 15;
// Larger buckets are left to the reference path, which needs no buffer of
// the fast path's for them; so are records larger than a quarter of the
// group's output.
constexpr int32_t largest_fast_bucket = 1 << 20;
// The plan is copied in file order, page by page (so that the records of a
// page are read together and the next page is where the processor expects
// it).
constexpr int64_t page_bytes = 4096;

// One entry of the plan, as the traversal delivers it.
struct planned {
  int32_t bucket_offset;
  int32_t entry_index;
  int32_t dir_index;  // cur_dir_index when it was delivered
  int32_t record_offset;
  int32_t key_size;
  int32_t value_size;
  int32_t hash;    // as stored
  int32_t out_at;  // where its record starts in the group's output
  int64_t probes_left;
};

// What copying a planned record needs, gathered in file order so that the
// copy walks one array from start to end.
struct to_copy {
  int32_t record_offset;
  int32_t key_size;
  int32_t value_size;
  int32_t hash;
  int32_t out_at;
  int32_t index;  // in the plan
};

// A bucket the plan entered: load_bucket(dir_index) before planned entry
// `before` was delivered.
struct crossing {
  int32_t dir_index;
  int32_t before;
};

// Why a plan stopped.
enum class plan_end {
  full,      // the group is full; the walk goes on from `start`
  stepwise,  // plan[n] is delivered but must take the reference step
  load,      // the bucket of dir_index must be loaded through the cache
  end,       // the traversal is over
  spent,     // the probe budget ran out
};

// A group's output is written by a second thread while the next group is
// planned and copied into the other buffer, so that the copy of the dump
// into the file's pages and the work of finding its records overlap. One
// write at most is in flight, and it is waited for before anything else is
// written, before its buffer is used again, and however the export ends
// (the destructor waits). A write of less than threaded_bytes, and one for
// which no thread can be started, is made at once.
class group_writer {
 public:
  static constexpr size_t threaded_bytes = 256 << 10;

  explicit group_writer(dump_run* run) : run_(run) {}
  group_writer(const group_writer&) = delete;
  group_writer& operator=(const group_writer&) = delete;
  ~group_writer() { (void)finish(); }

  void start(const uint8_t* bytes, size_t n) {
    // A short write is not worth a thread (nor a thread's allocations, for
    // a small file).
    if (n < threaded_bytes) {
      put(bytes, n);
      return;
    }
    try {
      thread_ = std::thread([this, bytes, n] { put(bytes, n); });
    } catch (const std::exception&) {  // no thread, or no memory for one
      put(bytes, n);
    }
  }
  // Waits for the write in flight: false when a write failed, with errno as
  // that write left it.
  bool finish() {
    if (thread_.joinable()) thread_.join();
    if (!ok_) errno = error_;
    return ok_;
  }

 private:
  void put(const uint8_t* bytes, size_t n) {
    if (!run_->put(bytes, n)) {
      ok_ = false;
      error_ = errno;
    }
  }
  dump_run* run_;
  std::thread thread_;
  bool ok_ = true;
  int error_ = 0;
};

// Plain data: every buffer comes from platform::alloc and goes back in
// release_state, which runs however dump_fast is left.
struct fast_state {
  vorn_db* db;
  dump_run* run;
  planned* plan;  // group_entries + 1 (the last for a stepwise stop)
  crossing* crossings;
  to_copy* order;  // the plan in file order
  int32_t* page_first;
  int64_t pages;
  uint8_t* out;      // the group's output: one of `outs`
  uint8_t* outs[2];  // the other one may be in `writer`'s hands
  group_writer* writer;
  uint8_t* stale;   // per cache slot: taken anew, not yet filled
  uint8_t* bucket;  // the walker's copy of its current bucket, where it reads one
  uint8_t* walked;  // the walker's current bucket, only read: `bucket`, or in the mapping
  uint8_t* record;  // a record read when the file is not mapped
  const uint8_t* map;  // file_map(db)
  int32_t group_entries;
  int32_t group_crossings;
  int64_t group_output;
  int32_t largest_record;

  // The walk.
  int32_t dir_index;
  int32_t bucket_offset;
  int64_t probes_left;
  int32_t start;  // entry after which the walk goes on

  // The group.
  int32_t n;
  int32_t n_crossings;
  int64_t out_used;

  bool first;          // no entry delivered yet in this export
  bool first_watched;  // plan[0] was delivered and watched by a stepwise step
};

// The traversal on buckets the fast path reads itself (see walk_from).
struct plan_walker {
  fast_state* f;
  int32_t dir_index() const { return f->dir_index; }
  void set_dir_index(int32_t d) { f->dir_index = d; }
  int32_t bucket_offset() const { return f->bucket_offset; }
  bucket current() const { return bucket(f->walked); }
  bool spend(int64_t probes) {
    f->probes_left -= probes;
    return f->probes_left >= 0;
  }
  // Anything load_bucket would fail on, and a full crossing list, is left
  // to load_bucket itself.
  bool load(int32_t d) {
    vorn_db* db = f->db;
    const int32_t offset = dir_entry(db, d);
    const int32_t bytes = header_of(db).bucket_bytes();
    if (f->n_crossings == f->group_crossings || offset <= 0 ||
        offset + static_cast<int64_t>(bytes) > db->file_length) {
      return false;
    }
    if (f->map != nullptr && offset + static_cast<int64_t>(bytes) <= static_cast<int64_t>(db->map_length)) {
      // A reader's file changes under no lock it holds: the mapped bucket
      // is the bucket.
      const uint8_t* mapped = platform::read_mapped(f->map + offset, static_cast<size_t>(bytes));
      if (mapped == nullptr) return false;
      f->walked = const_cast<uint8_t*>(mapped);
    } else {
      if (platform::pread(db->fd, f->bucket, static_cast<size_t>(bytes), offset) != bytes) return false;
      f->walked = f->bucket;
    }
    f->run->tally.add(offset, current(), header_of(db).bucket_capacity());
    f->crossings[f->n_crossings++] = {d, f->n};
    f->dir_index = d;
    f->bucket_offset = offset;
    return true;
  }
};

template <class T>
T* alloc_array(size_t n) {
  return static_cast<T*>(platform::alloc(n * sizeof(T)));
}

void release_state(fast_state& f) {
  platform::release(f.plan);
  platform::release(f.crossings);
  platform::release(f.order);
  platform::release(f.page_first);
  platform::release(f.outs[0]);
  platform::release(f.outs[1]);
  platform::release(f.stale);
  platform::release(f.bucket);
  platform::release(f.record);
}

// False when memory runs short; the reference path then does the export.
bool init_state(fast_state& f) {
  vorn_db* db = f.db;
  const int64_t length = db->file_length;
  f.group_entries = static_cast<int32_t>(std::clamp<int64_t>(length / static_cast<int64_t>(sizeof(planned)) - 1, 1, group_entries_max));
  f.group_crossings = static_cast<int32_t>(std::clamp<int64_t>(length / static_cast<int64_t>(sizeof(crossing)), 1, group_crossings_max));
  f.group_output = std::clamp<int64_t>(length, 64, group_output_max);
  f.largest_record = static_cast<int32_t>(f.group_output / 4);
  f.pages = length / page_bytes + 1;
  f.plan = alloc_array<planned>(static_cast<size_t>(f.group_entries) + 1);
  f.crossings = alloc_array<crossing>(static_cast<size_t>(f.group_crossings));
  f.order = alloc_array<to_copy>(static_cast<size_t>(f.group_entries));
  f.page_first = alloc_array<int32_t>(static_cast<size_t>(f.pages) + 1);
  f.outs[0] = alloc_array<uint8_t>(static_cast<size_t>(f.group_output));
  f.outs[1] = alloc_array<uint8_t>(static_cast<size_t>(f.group_output));
  f.out = f.outs[0];
  f.stale = alloc_array<uint8_t>(VORN_CACHE_SLOTS);
  f.bucket = alloc_array<uint8_t>(static_cast<size_t>(header_of(db).bucket_bytes()));
  f.record = alloc_array<uint8_t>(static_cast<size_t>(f.largest_record));
  if (f.plan == nullptr || f.crossings == nullptr || f.order == nullptr || f.page_first == nullptr ||
      f.outs[0] == nullptr || f.outs[1] == nullptr || f.stale == nullptr || f.bucket == nullptr || f.record == nullptr) {
    return false;
  }
  std::memset(f.stale, 0, VORN_CACHE_SLOTS);
  // Without a mapping (no lock) each record is read on its own. The export
  // reads nearly every page of the file, so the mapping's pages are entered
  // all at once.
  f.map = file_map(db);
  if (f.map != nullptr) platform::populate(f.map, db->map_length);
  return true;
}

// Takes the walk from where the handle's traversal stands.
void walk_from_handle(fast_state& f) {
  vorn_db* db = f.db;
  std::memcpy(f.bucket, db->cur_bucket, static_cast<size_t>(header_of(db).bucket_bytes()));
  f.walked = f.bucket;
  f.bucket_offset = db->cur_slot->bucket_offset;
  f.dir_index = db->cur_dir_index;
  f.probes_left = db->probes_left;
  f.run->note_current(db);
}

// The step-by-step export would take the planned entry as it is.
bool takes_fast(const fast_state& f, const planned& p) {
  const vorn_db* db = f.db;
  const int64_t size = static_cast<int64_t>(p.key_size) + p.value_size;
  // The mapping was made at the length the file had then: a file grown
  // since (by a writer that ignores the lock) has records past it, which
  // the reference step reads.
  const int64_t reach =
      f.map != nullptr ? std::min(db->file_length, static_cast<int64_t>(db->map_length)) : db->file_length;
  return p.hash >= 0 && p.key_size >= 0 && p.value_size >= 0 && size <= f.largest_record &&
         p.record_offset >= 0 && p.record_offset + size <= reach &&
         dir_entry(db, dir_index_of(db, p.hash)) == p.bucket_offset;
}

// Plans the next group. `pending`: an entry already delivered in the
// walker's bucket, or -1 to walk on from f.start.
plan_end plan_group(fast_state& f, int32_t pending) {
  vorn_db* db = f.db;
  f.n = 0;
  f.n_crossings = 0;
  f.out_used = 0;
  int32_t i = pending;
  for (;;) {
    if (i < 0) {
      if (f.n == f.group_entries || f.out_used + 8 + f.largest_record > f.group_output) {
        return plan_end::full;
      }
      plan_walker walker{&f};
      i = walk_from(walker, db, f.start);
      if (i == walk_end) return plan_end::end;
      if (i == walk_spent) return plan_end::spent;
      if (i == walk_stopped) return plan_end::load;
    }
    const bucket_entry e = bucket(f.walked).entry(i);
    planned& p = f.plan[f.n];
    p = {f.bucket_offset, i,           f.dir_index,    e.record_offset(), e.key_size(),
         e.value_size(),  e.hash(),    static_cast<int32_t>(f.out_used), f.probes_left};
    if (!takes_fast(f, p)) return plan_end::stepwise;
    f.out_used += 8 + static_cast<int64_t>(p.key_size) + p.value_size;
    ++f.n;
    // The fetch and the next-key lookup leave the traversal at the key's
    // directory index.
    f.dir_index = dir_index_of(db, p.hash);
    f.start = i;
    i = -1;
  }
}

// Where the planned record's bytes are: in the mapping, or read into
// f.record. Null when it cannot be read.
const uint8_t* record_bytes(fast_state& f, const to_copy& p) {
  if (f.map != nullptr) return f.map + p.record_offset;
  const int64_t size = static_cast<int64_t>(p.key_size) + p.value_size;
  if (platform::pread(f.db->fd, f.record, static_cast<size_t>(size), p.record_offset) != size) {
    return nullptr;
  }
  return f.record;
}

// Copies one planned record into the group's output; false when it does not
// come out as planned (its key does not hash to its stored hash, or it
// cannot be read).
bool copy_record(fast_state& f, const to_copy& p) {
  const uint8_t* src = record_bytes(f, p);
  if (src == nullptr || compute_hash(reinterpret_cast<const char*>(src), p.key_size) != p.hash) return false;
  uint8_t* out = f.out + p.out_at;
  put32(out, p.key_size);
  std::memcpy(out + 4, src, static_cast<size_t>(p.key_size));
  out += 4 + p.key_size;
  put32(out, p.value_size);
  std::memcpy(out + 4, src + p.key_size, static_cast<size_t>(p.value_size));
  return true;
}

to_copy copy_of(const planned& p, int32_t j) {
  return {p.record_offset, p.key_size, p.value_size, p.hash, p.out_at, j};
}

// Copies the planned records into the group's output. Returns the index of
// the first planned entry that does not come out as planned: f.n when all
// do.
//
// From the mapping, whose pages were all entered at the start, the records
// are copied in the plan's order, so that the output is written from start
// to end, with the records some places ahead asked for early (each is the
// first touch of its bytes, anywhere in the file). Read with pread, they are
// read in file order (a counting sort of the plan by page).
int32_t copy_group(fast_state& f) {
  int32_t first_bad = f.n;
  if (f.map != nullptr) {
    constexpr int32_t ahead = 32;
    for (int32_t j = 0; j < f.n; ++j) {
      if (j + ahead < f.n) {
        // The record's first and last bytes: a record of more than one
        // cache line is read whole.
        const planned& later = f.plan[j + ahead];
        const uint8_t* at = f.map + later.record_offset;
        __builtin_prefetch(at);
        __builtin_prefetch(at + std::clamp<int64_t>(static_cast<int64_t>(later.key_size) + later.value_size, 1, 512) - 1);
      }
      if (!copy_record(f, copy_of(f.plan[j], j))) return j;
    }
    return first_bad;
  }
  std::fill(f.page_first, f.page_first + f.pages + 1, 0);
  for (int32_t j = 0; j < f.n; ++j) ++f.page_first[f.plan[j].record_offset / page_bytes + 1];
  for (int64_t g = 0; g < f.pages; ++g) f.page_first[g + 1] += f.page_first[g];
  for (int32_t j = 0; j < f.n; ++j) {
    const planned& p = f.plan[j];
    f.order[f.page_first[p.record_offset / page_bytes]++] = copy_of(p, j);
  }
  for (int32_t k = 0; k < f.n; ++k) {
    if (!copy_record(f, f.order[k])) first_bad = std::min(first_bad, f.order[k].index);
  }
  return first_bad;
}

// Leaves the current slot's entry cache holding plan[j], as the reference
// path's read of that record would.
void keep_planned(fast_state& f, int32_t j) {
  const planned& p = f.plan[j];
  const auto* out = reinterpret_cast<const char*>(f.out + p.out_at);
  keep_record(f.db, p.entry_index, p.hash, out + 4, p.key_size, out + 8 + p.key_size, p.value_size);
}

// Replays the crossings up to and including those before plan[upto]:
// load_bucket's choice of slot, the entry cache the last delivered entry of
// each visit leaves. Slots taken anew are filled afterwards.
void replay_crossings(fast_state& f, int32_t& c, int32_t upto, int32_t& last) {
  vorn_db* db = f.db;
  while (c < f.n_crossings && f.crossings[c].before <= upto) {
    if (last >= 0) keep_planned(f, last);
    last = -1;
    if (take_slot(db, f.crossings[c].dir_index)) f.stale[db->cur_slot - db->slots] = 1;
    ++c;
  }
}

// The cycle watch on plan[j] as the traversal delivers it: true when the
// traversal has come round. The first entry of the export starts the watch;
// an entry a stepwise step delivered has been watched there.
bool comes_round(fast_state& f, int32_t j) {
  const planned& p = f.plan[j];
  const entry_id id{p.bucket_offset, p.entry_index};
  if (f.first) {
    f.run->watch = cycle_watch(id);
    f.first = false;
    return false;
  }
  return !(j == 0 && f.first_watched) && f.run->watch.repeats(id);
}

// Makes the first `count` planned entries the export's, in traversal order:
// the cycle watch and the room for records as the reference path applies
// them, the bucket cache replayed, their records written. When it goes on,
// the handle is left where the reference path would deliver plan[count]
// (or end the plan). Returns step_on, or the export's result.
int commit_group(fast_state& f, int32_t count) {
  vorn_db* db = f.db;
  dump_run& run = *f.run;
  int32_t code = VORN_OK;
  int32_t c = 0;
  int32_t last = -1;
  int32_t j = 0;
  for (; j < count; ++j) {
    replay_crossings(f, c, j, last);
    const planned& p = f.plan[j];
    if (comes_round(f, j)) {
      code = VORN_E_ILLEGAL_DATA;
      break;
    }
    const int64_t size = static_cast<int64_t>(p.key_size) + p.value_size;
    if (size > run.room - run.written) {
      code = VORN_E_ILLEGAL_DATA;
      break;
    }
    run.written += size;
    ++run.visited;
    ++run.records;
    last = j;
  }
  if (code == VORN_OK) {
    replay_crossings(f, c, j, last);
  }
  if (last >= 0) keep_planned(f, last);
  for (int32_t s = 0; s < db->slot_count; ++s) {
    if (f.stale[s]) fill_slot(db, &db->slots[s]);
    f.stale[s] = 0;
  }
  const int64_t out_end = j < f.n ? f.plan[j].out_at : f.out_used;
  if (!f.writer->finish()) return run.fail(VORN_E_WRITE);
  f.writer->start(f.out, static_cast<size_t>(out_end));
  f.out = f.out == f.outs[0] ? f.outs[1] : f.outs[0];
  if (code != VORN_OK) return f.writer->finish() ? run.fail(code) : run.fail(VORN_E_WRITE);
  if (j < f.n) {
    db->cur_dir_index = f.plan[j].dir_index;
    db->probes_left = f.plan[j].probes_left;
  } else {
    db->cur_dir_index = f.dir_index;
    db->probes_left = f.probes_left;
  }
  return step_on;
}

// The reference step for plan[j], where the handle now stands.
int take_stepwise(fast_state& f, int32_t j) {
  vorn_db* db = f.db;
  dump_run& run = *f.run;
  const planned& p = f.plan[j];
  // The step writes its record itself.
  if (!f.writer->finish()) return run.fail(VORN_E_WRITE);
  if (comes_round(f, j)) return run.fail(VORN_E_ILLEGAL_DATA);
  const uint8_t* record = read_entry(db, p.entry_index);
  vorn_item key = copy_item(db, record, current_bucket(db).entry(p.entry_index).key_size());
  vorn_item next{nullptr, 0};
  const int result = stepwise_step(db, run, key, &next);
  if (result != step_on) return result;
  // The next key is in the entry cache; the walk goes on from there.
  std::free(next.bytes);
  return step_on;
}

int run_fast(fast_state& f) {
  vorn_db* db = f.db;
  // What vorn_first_key does first.
  load_bucket(db, 0);
  walk_from_handle(f);
  f.start = -1;
  f.first = true;
  f.first_watched = false;
  int32_t pending = -1;
  for (;;) {
    const plan_end why = plan_group(f, pending);
    const int32_t good = f.n > 0 ? copy_group(f) : 0;
    int result = commit_group(f, good);
    if (result != step_on) return result;
    if (good < f.n || why == plan_end::stepwise) {
      result = take_stepwise(f, good);
      if (result != step_on) return result;
      walk_from_handle(f);
      pending = db->cur_slot->entry_cache.entry_index;
      f.first_watched = true;
      continue;
    }
    pending = -1;
    f.first_watched = false;
    switch (why) {
      case plan_end::full:
        break;
      case plan_end::load:
        load_bucket(db, f.dir_index);
        walk_from_handle(f);
        f.start = -1;
        break;
      case plan_end::end:
        return f.writer->finish() ? static_cast<int>(f.run->visited) : f.run->fail(VORN_E_WRITE);
      case plan_end::spent:
        return f.run->fail(f.writer->finish() ? VORN_E_ILLEGAL_DATA : VORN_E_WRITE);
      case plan_end::stepwise:
        break;  // taken above
    }
  }
}

}  // namespace

int dump_fast(vorn_db* db, dump_run& run) {
  // A writer's cache may hold buckets the file does not have yet; very
  // large buckets would need a large buffer here.
  if (db->open_mode != VORN_OPEN_READ || header_of(db).bucket_bytes() > largest_fast_bucket) {
    return dump_stepwise(db, run);
  }
  fast_state f{};
  f.db = db;
  f.run = &run;
  // Released also when a fatal error ends the export on the way.
  struct releaser {
    fast_state& f;
    ~releaser() { release_state(f); }
  } release{f};
  if (!init_state(f)) return dump_stepwise(db, run);
  // Destroyed first: the write in flight is waited for before its buffer
  // goes back.
  group_writer writer(&run);
  f.writer = &writer;
  return run_fast(f);
}

}  // namespace vorn
