#include "tests/support/workload.h"

#include <algorithm>
#include <random>
#include <set>

#include "tests/support/db_builder.h"
#include "tests/support/items.h"

namespace vorn::test {

int run_call(vorn_db* db, const update_call& c) {
  switch (c.what) {
    case update_call::insert:
      return vorn_store(db, item(c.key), item(c.value), VORN_INSERT);
    case update_call::replace:
      return vorn_store(db, item(c.key), item(c.value), VORN_REPLACE);
    case update_call::remove:
      return vorn_delete(db, item(c.key));
  }
  return -1;
}

void model_call(pair_map& pairs, const update_call& c) {
  if (c.what == update_call::remove) {
    pairs.erase(c.key);
  } else if (c.what == update_call::replace || pairs.count(c.key) == 0) {
    pairs[c.key] = c.value;
  }
}

std::string describe(const update_call& c) {
  static const char* const names[] = {"insert", "replace", "delete"};
  std::string text = std::string(names[c.what]) + " of '" + c.key + "'";
  if (c.what != update_call::remove) text += " (" + std::to_string(c.value.size()) + " bytes)";
  return text;
}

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

bool fills_header_table(int32_t block_size) { return block_size <= 512; }

std::vector<update_call> mixed_workload(int32_t block_size) {
  const int32_t b = block_size;
  const int32_t bucket_capacity = capacity_for_bucket_bytes(b);
  const int32_t table_capacity = capacity_for_block_size(b);
  int32_t dir_bits = 0;
  while ((4 << dir_bits) < b) ++dir_bits;

  std::mt19937 rng(7);
  auto value = [&rng](size_t n) {
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(rng() & 0xFF);
    return s;
  };
  auto small = [&]() { return value(rng() % 20); };
  auto large = [&]() { return value(static_cast<size_t>(b) + 2 + rng() % 300); };
  std::vector<update_call> calls;
  auto add = [&calls](update_call::kind what, const std::string& key, std::string v) {
    calls.push_back({what, key, std::move(v)});
  };
  std::vector<std::string> spread;
  for (int i = 0; i < 12; ++i) {
    spread.push_back("s" + std::to_string(i));
    add(update_call::insert, spread.back(), i % 4 == 0 ? large() : small());
  }
  const int shared = dir_bits + 2;
  const std::vector<std::string> deep =
      keys_where("d", static_cast<size_t>(bucket_capacity) + 1, leading_bits(shared, 0x45 << (shared - 7)));
  for (const std::string& k : deep) add(update_call::insert, k, value(110));
  for (int round = 0; round < 2; ++round) {
    for (int i = round; i < 12; i += 3) add(update_call::replace, spread[i], i % 2 == 0 ? large() : small());
    add(update_call::remove, deep[round], "");
    add(update_call::insert, deep[round], round == 1 ? large() : small());
  }
  for (int i = 0; i < 12; i += 4) add(update_call::remove, spread[i], "");
  const int table_records = fills_header_table(b) ? table_capacity + 4 : 4;
  for (int i = 0; i < table_records; ++i) add(update_call::insert, "b" + std::to_string(i), value(b + 22 + 7 * i));
  for (int i = 0; i < table_records; ++i) add(update_call::remove, "b" + std::to_string(i), "");
  add(update_call::insert, "", "");
  add(update_call::replace, "", large());
  add(update_call::remove, "", "");
  return calls;
}

update_call taking_largest_span(const db_header& h, size_t n) {
  const std::string key = "c" + std::to_string(n);
  const int32_t size = span_at(h.spans(), h.count() - 1).size;
  return {update_call::insert, key, std::string(static_cast<size_t>(size) - key.size(), 'c')};
}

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

const std::vector<doubling_case>& doubling_cases() {
  static const std::vector<doubling_case> cases = {
      // The replaced directory, freed at the end of the split, goes to the
      // header's table and on into the new bucket's empty list, where a
      // record allocated after the split would find it: the record must be
      // written before.
      {"record_before_the_split", 7, 0, 0, 0},
      // Directories replaced by one split are freed oldest last: the oldest
      // is the one the file still uses. Here freeing one fills the header's
      // table and freeing the next pushes a free-table block, which is
      // written at once into the first span of the table large enough; the
      // bucket keeps enough spans not to take one from the table.
      {"directory_in_use_freed_last", 9, VORN_BUCKET_SPANS, 57, 1},
  };
  return cases;
}

prepared_workload doubling_workload(const doubling_case& c) {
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
  prepared_workload w;
  for (const std::string& k : keys_where("d", 22, leading_bits(c.shared_bits, pattern))) {
    b.put(deep, k, "v");
    w.pairs[k] = "v";
  }
  // A pair in bucket 0 whose record runs up to the next block boundary, so
  // that eof_offset lies on the block grid and the file breaks no rule.
  const std::string pad = key_where("p", leading_bits(7, 0));
  const int64_t gap = (B - (b.length() + static_cast<int64_t>(pad.size())) % B) % B;
  w.pairs[pad] = std::string(static_cast<size_t>(gap), 'p');
  b.put(2 * B, pad, w.pairs[pad]);
  b.header().set_eof_offset(static_cast<int32_t>(b.length()));
  w.base = b.image();
  const std::string last = keys_where("e", 1, leading_bits(c.shared_bits + 2, pattern << 2)).front();
  w.calls = {{update_call::insert, last, std::string(100, 'v')}};
  return w;
}

}  // namespace vorn::test
