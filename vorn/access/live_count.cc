#include "vorn/access/live_count.h"

#include <algorithm>
#include <new>

#include "vorn/core/file_io.h"
#include "vorn/core/platform.h"
#include "vorn/core/platform_allocator.h"

namespace vorn {

int32_t live_entries(const bucket& b, int32_t capacity) {
  int32_t live = 0;
  for (int32_t i = 0; i < capacity; ++i) live += b.entry(i).hash() != -1 ? 1 : 0;
  return live;
}

void live_tally::add(int32_t offset, const bucket& b, int32_t capacity) {
  // The traversal meets a bucket's entries one after another: a bucket just
  // noted needs no second note.
  // A tally that could not grow (memory ran short, or the file's bound was
  // reached) takes nothing more.
  if (room < 0) return;
  if (used > 0 && notes[used - 1].offset == offset) return;
  if (used == room) {
    const int64_t grown = std::min(most, std::max<int64_t>(4, 2 * room));
    if (grown <= used) {
      room = -1;
      return;
    }
    auto* more = static_cast<note*>(platform::alloc(static_cast<size_t>(grown) * sizeof(note)));
    if (more == nullptr) {
      room = -1;
      return;
    }
    std::copy(notes, notes + used, more);
    platform::release(notes);
    notes = more;
    room = grown;
  }
  notes[used++] = {offset, live_entries(b, capacity), b.local_bits()};
}

void live_tally::release() {
  platform::release(notes);
  notes = nullptr;
  used = 0;
  room = 0;
}

namespace {

// The note of the bucket at `offset`, which the tally does not hold;
// local_bits -1 when it cannot be read.
live_tally::note note_of(vorn_db* db, int32_t offset, platform_vector<uint8_t>& buffer) {
  const db_header h = header_of(db);
  uint8_t* bytes = nullptr;
  for (int32_t s = 0; db->slots != nullptr && s < db->slot_count && bytes == nullptr; ++s) {
    if (db->slots[s].bucket_offset == offset) bytes = db->slots[s].bucket;
  }
  if (bytes == nullptr && offset > 0 &&
      read_at(db, offset, buffer.data(), h.bucket_bytes()) == h.bucket_bytes()) {
    bytes = buffer.data();
  }
  if (bytes == nullptr) return {offset, 0, -1};
  const bucket b(bytes);
  return {offset, live_entries(b, h.bucket_capacity()), b.local_bits()};
}

}  // namespace

int64_t count_live(vorn_db* db, live_tally& tally, bool* names_all) {
  try {
    // The distinct offsets the directory names: one a run of equal entries,
    // sorted, repeats dropped.
    platform_vector<int32_t> named;
    const int32_t entries = dir_entry_count(db);
    named.reserve(static_cast<size_t>(entries));  // no more than the directory's bytes
    for (int32_t i = 0; i < entries; ++i) {
      const int32_t offset = dir_entry(db, i);
      if (named.empty() || named.back() != offset) named.push_back(offset);
    }
    std::sort(named.begin(), named.end());
    named.erase(std::unique(named.begin(), named.end()), named.end());

    auto by_offset = [](const live_tally::note& a, const live_tally::note& b) {
      return a.offset < b.offset;
    };
    std::sort(tally.notes, tally.notes + tally.used, by_offset);
    const live_tally::note* const end = tally.notes + tally.used;
    platform_vector<uint8_t> buffer(static_cast<size_t>(header_of(db).bucket_bytes()));
    const int32_t dir_bits = header_of(db).dir_bits();
    int64_t live = 0;
    int64_t entries_taken = 0;
    bool shaped = true;
    for (const int32_t offset : named) {
      const live_tally::note* found =
          std::lower_bound(static_cast<const live_tally::note*>(tally.notes), end,
                           live_tally::note{offset, 0, 0}, by_offset);
      const live_tally::note n =
          found != end && found->offset == offset ? *found : note_of(db, offset, buffer);
      live += n.live;
      shaped = shaped && n.local_bits >= 0 && n.local_bits <= dir_bits;
      if (shaped) entries_taken += int64_t{1} << (dir_bits - n.local_bits);
    }
    // More than the whole directory is no sign of a bucket left out (a
    // bucket named by runs of its own, its keys delivered once per run).
    *names_all = shaped && entries_taken >= entries;
    return live;
  } catch (const std::bad_alloc&) {
    vorn_errno = VORN_E_NOMEM;
    return -1;
  }
}

}  // namespace vorn
