/*
 * Makes a sound database file of seeded random pairs, reads its pairs straight from the bytes by
 * walking the directory and buckets, damages the bytes at random, and scores a salvage against the
 * original pairs. placed_pairs records where each pair's 20-byte entry and its record lie.
 * judge_salvage uses those spans to tell pairs the damage touched from intact ones, which the
 * salvage is expected to give back exactly.
 */
#include "tests/support/damage_trial.h"

#include <algorithm>
#include <set>

#include "tests/support/items.h"
#include "vorn/core/format.h"
#include "vorn/vorn.h"

namespace vorn::test {

std::vector<uint8_t> stored_pairs_file(const std::string& path, int32_t block, int pairs,
                                       uint64_t seed) {
  vorn_db* db = vorn_open(path.c_str(), block, VORN_OPEN_NEW, 0600, nullptr);
  if (db == nullptr) return {};
  std::mt19937_64 rng(seed);
  bool stored = true;
  // The loop stops at the first store that fails, and the empty return then reports the failure to
  // the caller.
  for (int n = 0; n < pairs && stored; ++n) {
    const std::string key =
        "key-" + std::to_string(n) + std::string(rng() % 12, static_cast<char>('a' + n % 26));
    std::string value(rng() % 60, '\0');
    // Value bytes are fully random and may include zeros.
    for (char& c : value) c = static_cast<char>(rng());
    stored = store_new(db, key, value);
  }
  vorn_close(db);
  if (!stored) return {};
  FILE* f = std::fopen(path.c_str(), "rb");
  std::vector<uint8_t> bytes;
  // The file is read one byte at a time; a file that does not open gives an empty vector.
  for (int c; f != nullptr && (c = std::fgetc(f)) != EOF;) bytes.push_back(static_cast<uint8_t>(c));
  if (f != nullptr) std::fclose(f);
  return bytes;
}

std::vector<placed_pair> placed_pairs(const std::vector<uint8_t>& bytes) {
  std::vector<uint8_t> file = bytes;
  const db_header h(file.data());
  std::set<int32_t> buckets;
  // A set is used because several directory entries can name one bucket; each bucket is then
  // walked once, in offset order.
  for (int32_t i = 0; i < h.dir_bytes() / 4; ++i)
    buckets.insert(get32(file.data() + h.dir_offset() + 4 * i));
  std::vector<placed_pair> out;
  for (const int32_t offset : buckets) {
    const bucket b(file.data() + offset);
    for (int32_t i = 0; i < h.bucket_capacity(); ++i) {
      const bucket_entry e = b.entry(i);
      // A hash of -1 marks an empty slot.
      if (e.hash() == -1) continue;
      const char* r = reinterpret_cast<const char*>(file.data()) + e.record_offset();
      out.push_back({std::string(r, static_cast<size_t>(e.key_size())),
                     std::string(r + e.key_size(), static_cast<size_t>(e.value_size())),
                     offset + 60 + 20 * static_cast<int64_t>(i), e.record_offset()});
    }
  }
  return out;
}

damage damage_file(std::vector<uint8_t>& file, std::mt19937_64& rng, bool bit_flip,
                   bool in_directory) {
  const db_header h(file.data());
  const auto size = static_cast<int64_t>(file.size());
  const int64_t block = h.block_size();
  // Damage starts inside the directory, or anywhere past the first block; with 512-byte blocks and
  // a 2048-byte file, that is 512 to 2047.
  const int64_t from = in_directory ? h.dir_offset() + static_cast<int64_t>(rng() % h.dir_bytes())
                                    : block + static_cast<int64_t>(rng() % (size - block));
  if (bit_flip) {
    file[static_cast<size_t>(from)] ^= static_cast<uint8_t>(1u << (rng() % 8));
    return {from, from + 1};
  }
  // The run is 1 to 32 bytes long, clipped at the end of the file.
  const int64_t to = std::min(size, from + 1 + static_cast<int64_t>(rng() % 32));
  for (int64_t i = from; i < to; ++i) file[static_cast<size_t>(i)] = static_cast<uint8_t>(rng());
  return {from, to};
}

salvage_judgement judge_salvage(const std::vector<placed_pair>& original, const pair_list& salvaged,
                                const damage& d) {
  salvage_judgement j;
  std::map<std::string, std::string> by_key, got;
  for (const placed_pair& p : original) by_key[p.key] = p.value;
  for (const auto& [key, value] : salvaged) {
    ++j.salvaged;
    // emplace keeps the first value, so a repeated key counts as written twice.
    if (!got.emplace(key, value).second) ++j.written_twice;
    const auto found = by_key.find(key);
    if (found == by_key.end() || found->second != value) ++j.not_the_files;
  }
  // A half-open overlap test of [start, start+length) against [from, to): an entry at 1124 is hit
  // by damage [1140,1141), but not by [1144,1145).
  auto hit = [&](int64_t start, int64_t length) { return start < d.to && d.from < start + length; };
  for (const placed_pair& p : original) {
    const auto salvaged_as = got.find(p.key);
    // An exact match is counted whether the damage touched the pair or not.
    if (salvaged_as != got.end() && salvaged_as->second == p.value) ++j.exact;
    // The record span covers the key bytes followed by the value bytes; touched pairs are never
    // listed as missed.
    if (hit(p.entry, 20) || hit(p.record, static_cast<int64_t>(p.key.size() + p.value.size()))) {
      ++j.touched;
      continue;
    }
    ++j.intact;
    if (salvaged_as != got.end() && salvaged_as->second == p.value) {
      ++j.intact_salvaged;
    } else {
      j.missed.push_back(p.key);
    }
  }
  return j;
}

}  // namespace vorn::test
