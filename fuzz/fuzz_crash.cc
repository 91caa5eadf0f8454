// A writer cut off at any write, then written on. The input picks:
//
//   byte 0      bit 0: sync mode (VORN_FLAG_SYNC); bit 1: 512-byte blocks
//               (else 128); bit 2, in sync mode: a power loss (else a
//               process death); bit 3: the calls run in batches of
//               1 + (bits 4-7) calls, each parking at most 2 buckets before
//               a call's end carries it to the file
//   bytes 1-2   the write at which the cut comes (little-endian; counted from
//               the first write after the database was created); past the
//               run's last write, the cut comes after the last call
//   bytes 3-10  in a power loss, which of the writes since the last sync the
//               disk kept: bit i of these 64 bits for the i-th (i mod 64)
//   the rest    a call list (fuzz/call_list.h)
//
// The calls run on an in-memory file and the crash simulator takes the file
// a cut at that write would leave. That file must pass vorn_check and hold
// the pairs of every call that returned, with the interrupted call's pairs
// as before it or after it (inside a batch, each pair as before the batch or
// as one of its calls left it). A new writer then runs the calls that follow the
// interrupted one and the whole list once more (replaces, deletes and
// inserts of the same keys), each checked against the map, and the file
// must again pass vorn_check and hold exactly the map's pairs.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz/call_list.h"
#include "vorn/core/platform.h"
#include "vorn/update/batch.h"
#include "vorn/vorn.h"

using namespace vorn::fuzzing;
namespace platform = vorn::platform;

namespace {

constexpr char run_path[] = "run.vorn";
constexpr char cut_path[] = "cut.vorn";

struct crash_plan {
  bool sync = false;
  bool power_loss = false;
  int32_t block_size = 128;
  long cut_write = 0;
  uint64_t kept_bits = 0;
  size_t batch_calls = 0;  // 0: no batches
};

struct cut_taken {
  bool taken = false;
  size_t call = 0;  // the interrupted call (or the last of a batch whose end it cut)
  platform::crash_image image;
  bool in_batch = false;  // the cut came inside a batch
};

std::vector<uint8_t> image_bytes(const crash_plan& plan, const platform::crash_image& image) {
  if (!plan.power_loss) return platform::after_process_death(image);
  std::vector<bool> kept(image.pending.size());
  for (size_t i = 0; i < kept.size(); ++i) kept[i] = ((plan.kept_bits >> (i % 64)) & 1) != 0;
  return platform::after_power_loss(image, kept);
}

vorn_db* open_writer(const char* path, const crash_plan& plan, int mode) {
  if (plan.block_size == 128) platform::fake_block_size(128);
  vorn_db* db = vorn_open(path, plan.block_size == 128 ? 0 : plan.block_size,
                          mode | (plan.sync ? VORN_FLAG_SYNC : 0), 0600, abort_on_fatal);
  platform::reset();
  return db;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  byte_reader in(data, size);
  crash_plan plan;
  const uint8_t flags = in.next();
  plan.sync = (flags & 1) != 0;
  plan.block_size = (flags & 2) != 0 ? 512 : 128;
  plan.power_loss = plan.sync && (flags & 4) != 0;
  if ((flags & 8) != 0) plan.batch_calls = 1 + (flags >> 4);
  plan.cut_write = in.next();
  plan.cut_write |= static_cast<long>(in.next()) << 8;
  for (int i = 0; i < 8; ++i) plan.kept_bits |= static_cast<uint64_t>(in.next()) << (8 * i);
  std::vector<fuzz_call> calls;
  for (byte_reader rest = in.rest(); !rest.empty();) calls.push_back(next_call(rest));

  platform::reset();
  platform::use_memory_files(true);
  platform::drop_memory_files();
  vorn_db* db = open_writer(run_path, plan, VORN_OPEN_NEW);
  if (db == nullptr) mismatch("a new database cannot be created", "");

  // The cut: the file as it stands just before the chosen write.
  cut_taken cut;
  size_t current = 0;
  platform::before_memory_change([&](platform::call what, long count) {
    if (what == platform::call::write && count == plan.cut_write + 1 && !cut.taken) {
      cut.taken = platform::crash_image_of(run_path, &cut.image);
      cut.call = current;
    }
  });
  model pairs;
  batch_states batch;
  size_t batch_done = 0;  // calls made in the open batch
  bool in_batch = false;
  auto end_batch = [&] {
    if (vorn_batch_end(db) != 0) mismatch("a batch does not end", "");
    if (!cut.taken) in_batch = false;  // a cut in the end's writes is a cut inside the batch
  };
  for (current = 0; current < calls.size(); ++current) {
    if (plan.batch_calls > 0 && !in_batch) {
      if (vorn_batch_begin(db) != 0) mismatch("a batch does not begin", "");
      vorn::set_batch_budget(db, 2);
      batch.begin();
      in_batch = true;
      batch_done = 0;
    }
    if (in_batch) batch.before_call(calls[current], pairs);
    run_checked(db, calls[current], pairs);
    if (in_batch) batch.after_call(calls[current], pairs);
    if (cut.taken) break;
    if (in_batch && ++batch_done >= plan.batch_calls) end_batch();
    if (cut.taken) break;
  }
  if (!cut.taken && in_batch) {
    current = calls.size() - 1;
    end_batch();
  }
  cut.in_batch = cut.taken && in_batch;
  platform::before_memory_change(nullptr);
  const model after = pairs;
  if (!cut.taken) {
    // Past the run's last write: a cut after the last call, which returned.
    cut.call = calls.size();
    if (!platform::crash_image_of(run_path, &cut.image)) mismatch("the file is gone", "");
  }
  vorn_close(db);
  // The pairs before the interrupted call.
  model before;
  for (size_t i = 0; i < cut.call && i < calls.size(); ++i) apply_call(calls[i], before);

  platform::set_memory_file(cut_path, image_bytes(plan, cut.image));
  const model found = read_back(cut_path);
  if (!cut.in_batch) {
    if (found != before && found != after) mismatch("the cut lost or changed pairs of finished calls", "");
  } else if (!batch.allows(found, after)) {
    mismatch("the cut inside a batch left a pair in none of the batch's states", "");
  }

  // Writing on.
  model expected = found;
  vorn_db* again = open_writer(cut_path, plan, VORN_OPEN_WRITE);
  if (again == nullptr) mismatch("the file left by the cut does not open for writing", "");
  for (size_t i = cut.call + 1; i < calls.size(); ++i) run_checked(again, calls[i], expected);
  for (const fuzz_call& c : calls) run_checked(again, c, expected);
  vorn_close(again);
  if (read_back(cut_path) != expected) mismatch("writing on after the cut lost or changed pairs", "");
  return 0;
}
