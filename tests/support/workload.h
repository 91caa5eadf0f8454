// Calls of vorn_store and vorn_delete as data, the pairs each leaves, and the
// workloads that the tests of cut-off writers run through a writer: a mixed
// one for a fresh database of any block size, and files made so that one
// store doubles the directory several times.
#ifndef VORN_TESTS_SUPPORT_WORKLOAD_H
#define VORN_TESTS_SUPPORT_WORKLOAD_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "vorn/core/format.h"
#include "vorn/vorn.h"

namespace vorn::test {

using pair_map = std::map<std::string, std::string>;

struct update_call {
  enum kind { insert, replace, remove } what;
  std::string key;
  std::string value;
};

// Runs the call; returns what vorn_store or vorn_delete returned.
int run_call(vorn_db* db, const update_call& c);
// Applies the call to `pairs` as the database applies it.
void model_call(pair_map& pairs, const update_call& c);
// "insert of 'd3' (110 bytes)", for failure messages.
std::string describe(const update_call& c);

// Whether each key of any of the maps is in `found` as in one of `allowed`
// (absent where that one lacks it): what a cut inside a batch may leave.
bool each_key_as_in_one(const pair_map& found, const std::vector<const pair_map*>& allowed);

// For a fresh database of `block_size`-byte blocks (buckets of C entries, a
// header table of H spans, a directory of d bits that fills one block):
// stores spread over the directory; then C + 1 keys that agree in their
// first d + 2 hash bits, so that the store that overfills their bucket splits
// down past bit d + 2 and doubles the directory at least twice; replaces and
// deletes that free space of every size, and stores that take it again;
// records longer than a block, whose extents go to the header's table. Up to
// 512-byte blocks, H + 4 such records are stored and deleted, which
// overflows the table into free-table blocks; at larger sizes a table holds
// hundreds of spans and that part is left out (the chain's code is the same
// at every size).
std::vector<update_call> mixed_workload(int32_t block_size);

// Whether mixed_workload(block_size) fills the header's table.
bool fills_header_table(int32_t block_size);

// A new record the size of the largest span in the header's table, which it
// takes whole (a workload runs these until a free-table block comes back);
// `n` makes the key unique.
update_call taking_largest_span(const db_header& h, size_t n);

// Free-table blocks in the file's chain, or -1 for a chain that loops or
// leaves the file.
int chain_length(const std::vector<uint8_t>& file);

// Stores that double the directory of a file with 128 buckets of local_bits
// 7 under a 7-bit directory (block size 512). One bucket holds 22 keys that
// agree in their first `shared_bits` hash bits, and the key stored next
// agrees with them in one bit more and has a 0 after it: it lands in the low
// bucket, after shared_bits - 6 doublings in one call.
struct doubling_case {
  const char* name;
  int32_t shared_bits;
  int32_t bucket_spans;  // spans of 300 bytes in that bucket's list
  int32_t table_spans;   // spans of 100 bytes in the header's table
  int max_chain;         // free-table blocks the store pushes
};
const std::vector<doubling_case>& doubling_cases();

// A database file, the pairs it holds and the calls to run on it.
struct prepared_workload {
  std::vector<uint8_t> base;
  pair_map pairs;
  std::vector<update_call> calls;
};
prepared_workload doubling_workload(const doubling_case& c);

}  // namespace vorn::test

#endif  // VORN_TESTS_SUPPORT_WORKLOAD_H
