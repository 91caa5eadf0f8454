#include "vorn/access/lookup.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "vorn/access/cache.h"
#include "vorn/core/error.h"
#include "vorn/core/file_io.h"
#include "vorn/core/platform.h"
#include "vorn/update/batch.h"

namespace vorn {

namespace {

// The sum of a block of 24 bytes, byte k shifted left by (5 * k) mod 24
// bits; bytes count as signed (0x80..0xFF are -128..-1). Written out with
// fixed shifts, which a loop over a table of them does not get.
template <size_t... K>
uint32_t block_sum(const int8_t* block, std::index_sequence<K...>) {
  return ((static_cast<uint32_t>(static_cast<int32_t>(block[K])) << ((5 * K) % 24)) + ...);
}

}  // namespace

int32_t compute_hash(const char* key_bytes, int32_t key_size) {
  // Byte i is added shifted left by (5 * i) mod 24 bits, and the sum kept to
  // 31 bits. Keeping it to 31 bits after every addition, as the format
  // defines it, gives what keeping it once at the end does (addition modulo
  // 2^31), and unsigned arithmetic wraps without signed overflow; so the
  // bytes are summed 24 at a time. A short last block is padded with zero
  // bytes, which add nothing.
  uint32_t h = static_cast<uint32_t>(key_size) * 596579247u;
  for (int32_t i = 0; i < key_size; i += 24) {
    int8_t block[24] = {};
    std::memcpy(block, key_bytes + i, static_cast<size_t>(std::min<int32_t>(24, key_size - i)));
    h += block_sum(block, std::make_index_sequence<24>());
  }
  h &= 0x7FFFFFFFu;
  return static_cast<int32_t>((h * 1103515243u + 12345u) & 0x7FFFFFFFu);
}

namespace {

bool prefix_matches(const bucket_entry& e, const vorn_item& key) {
  size_t n = key.size < 4 ? static_cast<size_t>(key.size) : 4;
  return std::memcmp(e.key_prefix(), key.bytes, n) == 0;
}

// Makes the entry cache describe an entry, its old record released.
void describe_entry(cached_entry& c, int32_t entry_index, int32_t hash, int32_t key_size,
                    int32_t value_size) {
  platform::release(c.record);
  c.record = nullptr;
  c.key_size = key_size;
  c.value_size = value_size;
  c.entry_index = entry_index;
  c.hash = hash;
}

// Gives the entry cache a fresh record buffer of `size` bytes.
void new_record_buffer(vorn_db* db, cached_entry& c, int64_t size) {
  c.record = static_cast<uint8_t*>(platform::alloc(static_cast<size_t>(size == 0 ? 1 : size)));
  if (c.record == nullptr) {
    c.entry_index = -1;
    vorn_fatal(db, "malloc error");
  }
}

// Values longer than this are read only once the key has matched, also
// where the file is not mapped.
constexpr int32_t key_first_value_bytes = 1024;

enum class key_match { no, yes, unknown };

// Compares the key of entry e's record with `key` (whose size and prefix e
// matches), reading no more of the record than the key, so that a probe
// reads a value only for the entry that holds the key: in the mapping, where
// the comparison costs no copy; and, read from the file, where the value is
// long, so that a bucket whose entries all claim the key's hash, size and
// prefix, with long values, costs the length of their keys, not of their
// values. `unknown` where the record is read whole as before: a short value
// outside the mapping, a record the entry cache or a batch's buffer holds,
// and anything read_entry would fail on, for it to fail the same way.
key_match compare_key(vorn_db* db, const bucket_entry& e, int32_t entry_index, vorn_item key) {
  const int64_t offset = e.record_offset();
  const int64_t size = static_cast<int64_t>(key.size) + e.value_size();
  if (e.value_size() < 0 || db->cur_slot->entry_cache.entry_index == entry_index || offset < 0 ||
      offset + size > db->file_length || touches_pending(db, offset, size)) {
    return key_match::unknown;
  }
  const uint8_t* mapped = mapped_at(db, offset, key.size);
  if (mapped != nullptr) {
    return std::memcmp(mapped, key.bytes, static_cast<size_t>(key.size)) == 0 ? key_match::yes : key_match::no;
  }
  if (e.value_size() <= key_first_value_bytes) return key_match::unknown;
  // Read a piece at a time, for a long key.
  uint8_t piece[4096];
  for (int64_t at = 0; at < key.size;) {
    const int64_t n = std::min<int64_t>(sizeof piece, key.size - at);
    if (read_at(db, offset + at, piece, n) != n) return key_match::unknown;
    if (std::memcmp(piece, key.bytes + at, static_cast<size_t>(n)) != 0) return key_match::no;
    at += n;
  }
  return key_match::yes;
}

// The records of the first candidates of a probe (entries with the key's
// hash and size), asked for all at once where the file is mapped: keys of
// one hash are common (the hash of keys that differ in a few digits often
// comes out the same), and their records lie anywhere in the file, so their
// reads overlap instead of following one another. Changes nothing.
void prefetch_candidates(const vorn_db* db, const bucket& b, int32_t home, int32_t capacity, int32_t hash,
                         int32_t key_size) {
  constexpr int32_t most = 16;
  int32_t found = 0;
  int32_t i = home;
  do {
    const bucket_entry e = b.entry(i);
    if (e.hash() == -1) return;
    const int64_t offset = e.record_offset();
    if (e.hash() == hash && e.key_size() == key_size && offset >= 0 &&
        offset < static_cast<int64_t>(db->map_length)) {
      __builtin_prefetch(db->map + offset);
      if (++found == most) return;
    }
    i = i + 1 == capacity ? 0 : i + 1;
  } while (i != home);
}

}  // namespace

int32_t find_key(vorn_db* db, vorn_item key, const char** value_out, int32_t* hash_out) {
  // No stored key has a negative size (a damaged entry may claim one): such
  // a key is absent, and its size never reaches a comparison.
  if (key.size < 0) {
    *hash_out = -1;
    return -1;
  }
  const int32_t hash = compute_hash(key.bytes, key.size);
  *hash_out = hash;
  load_bucket(db, dir_index_of(db, hash));

  const cached_entry& cached = db->cur_slot->entry_cache;
  if (cached.entry_index != -1 && cached.hash == hash && cached.key_size == key.size &&
      cached.record != nullptr &&
      std::memcmp(cached.record, key.bytes, static_cast<size_t>(key.size)) == 0) {
    *value_out = reinterpret_cast<const char*>(cached.record) + key.size;
    return cached.entry_index;
  }

  const int32_t capacity = header_of(db).bucket_capacity();
  const int32_t home = hash % capacity;
  const bucket b = current_bucket(db);
  if (db->map != nullptr) prefetch_candidates(db, b, home, capacity, hash, key.size);
  int32_t i = home;
  do {
    if (!spend_probes(db, 1)) return -1;
    const bucket_entry e = b.entry(i);
    if (e.hash() == -1) return -1;
    if (e.key_size() == key.size && e.hash() == hash && prefix_matches(e, key) &&
        compare_key(db, e, i, key) != key_match::no) {
      const uint8_t* record = read_entry(db, i);
      if (std::memcmp(record, key.bytes, static_cast<size_t>(key.size)) == 0) {
        *value_out = reinterpret_cast<const char*>(record) + key.size;
        return i;
      }
    }
    i = (i + 1) % capacity;
  } while (i != home);
  return -1;
}

const uint8_t* read_entry(vorn_db* db, int32_t entry_index) {
  cached_entry& c = db->cur_slot->entry_cache;
  if (c.entry_index == entry_index) return c.record;

  const bucket_entry e = current_bucket(db).entry(entry_index);
  describe_entry(c, entry_index, e.hash(), e.key_size(), e.value_size());

  // Sizes come from the file: a negative size or a sum beyond 32 bits names
  // no record at all, and a record longer than the file cannot be read, so
  // it is refused before a buffer of that size is allocated.
  const int64_t size = static_cast<int64_t>(c.key_size) + c.value_size;
  if (c.key_size < 0 || c.value_size < 0 || size > INT32_MAX) {
    c.entry_index = -1;
    vorn_fatal(db, "bad record size");
  }
  // A batch's new records may lie past the file's length, not written yet.
  if (size > std::max(db->file_length, pending_end(db))) {
    platform::file_status status{};
    if (platform::fstat(db->fd, &status) == 0) db->file_length = status.length;
    if (size > std::max(db->file_length, pending_end(db))) {
      c.entry_index = -1;
      // Where the record cannot even be reached, that failure comes first.
      position_at(db, e.record_offset());
      vorn_fatal(db, "read error");
    }
  }

  new_record_buffer(db, c, size);
  read_exact_at(db, e.record_offset(), c.record, size);
  return c.record;
}

void keep_record(vorn_db* db, int32_t entry_index, int32_t hash, const char* key, int32_t key_size,
                 const char* value, int32_t value_size) {
  cached_entry& c = db->cur_slot->entry_cache;
  if (c.entry_index == entry_index) return;
  describe_entry(c, entry_index, hash, key_size, value_size);
  new_record_buffer(db, c, static_cast<int64_t>(key_size) + value_size);
  std::memcpy(c.record, key, static_cast<size_t>(key_size));
  std::memcpy(c.record + key_size, value, static_cast<size_t>(value_size));
}

}  // namespace vorn
