// What an export checks at its end: that it wrote a record for every live
// entry the file holds. The traversal ends early, with no word said, where
// vorn_next_key cannot find the key it is given (a damaged stored hash, a key
// whose bytes no longer hash to their entry); the count is what tells.
#ifndef VORN_ACCESS_LIVE_COUNT_H
#define VORN_ACCESS_LIVE_COUNT_H

#include <cstdint>

#include "vorn/core/db.h"

namespace vorn {

// The occupied slots of a bucket: those whose hash is not -1, as the
// traversal takes them.
int32_t live_entries(const bucket& b, int32_t capacity);

// The live entries of the buckets an export met, noted as it reads them, so
// that the count at the end reads no bucket of a sound file again. Its notes
// are released however the export is left.
struct live_tally {
  live_tally() = default;
  live_tally(const live_tally&) = delete;
  live_tally& operator=(const live_tally&) = delete;
  ~live_tally() { release(); }

  struct note {
    int32_t offset;
    int32_t live;
    int32_t local_bits;
  };
  note* notes = nullptr;
  int64_t used = 0;
  int64_t room = 0;
  // The most notes kept: their bytes stay within the file's length, as every
  // allocation of an export does; past it the count reads those buckets.
  int64_t most = 0;

  // Notes the bucket at `offset`. When memory runs short, or `most` notes
  // are kept, nothing more is noted: the count then reads those buckets.
  void add(int32_t offset, const bucket& b, int32_t capacity);
  void release();
};

// The live entries of every bucket the directory names, each bucket counted
// once. A bucket noted in `tally` is taken from there, one in the handle's
// cache from there (a writer's cache may hold what the file does not yet),
// others are read from the file without ending the process; a bucket that
// cannot be read counts nothing. -1 with vorn_errno 1 when memory runs short.
//
// *names_all is false when the directory cannot be naming every bucket of
// the file: a bucket with local_bits L takes 2^(dir_bits - L) directory
// entries, so the named buckets together must take the whole directory; a
// damaged entry that names another bucket leaves the one it named with no
// name, and the sum short. Also false when a named bucket cannot be read or
// its local_bits lie outside 0..dir_bits. (A damaged local_bits that asks
// for fewer entries than its bucket's run makes the sum short as well.)
int64_t count_live(vorn_db* db, live_tally& tally, bool* names_all);

}  // namespace vorn

#endif  // VORN_ACCESS_LIVE_COUNT_H
