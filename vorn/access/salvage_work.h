// What the rounds of the salvage share: the space found taken, the keys
// written, the figures. Internal to salvage.cc and salvage_unnamed.cc.
#ifndef VORN_ACCESS_SALVAGE_WORK_H
#define VORN_ACCESS_SALVAGE_WORK_H

#include <cstdint>
#include <functional>
#include <map>
#include <utility>

#include "vorn/access/key_set.h"
#include "vorn/access/salvage.h"
#include "vorn/core/platform_allocator.h"

namespace vorn::salvage_detail {

// Thrown when a read of the file fails (not: comes back short).
struct read_failed {};
// Thrown when the output refuses a pair; the code is in vorn_errno.
struct out_failed {};

// Extents [start, end) of the file known to hold something: gathered in
// round 1, then settled (sorted and joined) once, and added one by one after.
class taken_space {
 public:
  void add(int64_t start, int64_t end);
  void settle();
  // True when [start, end) meets a taken extent.
  bool meets(int64_t start, int64_t end) const;
  // The extents of [from, to) that nothing takes, in ascending order.
  platform_vector<std::pair<int64_t, int64_t>> gaps(int64_t from, int64_t to) const;

 private:
  using extent = std::pair<int64_t, int64_t>;
  platform_vector<extent> settled_;
  std::map<int64_t, int64_t, std::less<int64_t>,
           platform_allocator<std::pair<const int64_t, int64_t>>>
      added_;
  bool is_settled_ = false;
};

struct work {
  work(vorn_db* d, pair_out& o, vorn_dump_info& i) : db(d), out(o), info(i), keys(d) {}

  // Reads n bytes at `offset` into `into`: false when the file ends sooner.
  // Throws read_failed.
  bool read(int64_t offset, int64_t n, platform_vector<char>& into) const;
  // Writes the pair unless its key was written before; true when written.
  bool save(const char* key, int32_t key_size, const char* value, int32_t value_size,
            int32_t record_offset);
  void count(int kind) { ++info.damage[kind]; }

  vorn_db* db;
  pair_out& out;
  vorn_dump_info& info;
  key_set keys;
  taken_space taken;
  int64_t file_size = 0;
};

// Round 3: see salvage_unnamed.cc.
void save_unnamed(work& w);

// The extent a record takes: a record of no bytes takes one, as a store
// gives every record an extent of its own.
inline int64_t record_end(int32_t offset, int32_t key_size, int32_t value_size) {
  return static_cast<int64_t>(offset) +
         std::max<int64_t>(1, static_cast<int64_t>(key_size) + value_size);
}

}  // namespace vorn::salvage_detail

#endif  // VORN_ACCESS_SALVAGE_WORK_H
