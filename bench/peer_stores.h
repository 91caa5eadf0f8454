// The stores that bench/peer_bench.cc measures side by side: vorn and, each
// where its library was found when the benchmark was configured, LMDB,
// Tkrzw's hash database and Kyoto Cabinet's hash database, behind one small
// interface so that every store runs the same loop.
#ifndef VORN_BENCH_PEER_STORES_H
#define VORN_BENCH_PEER_STORES_H

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::bench {

// One store, open on a file it created. Each call is the store's own single
// call (a transaction per call where the store has transactions), except
// between begin_bulk and end_bulk. A failed call leaves its text in error().
class peer_store {
 public:
  virtual ~peer_store() = default;
  // Stores value under key, replacing a value stored before. False on failure.
  virtual bool put(std::string_view key, std::string_view value) = 0;
  // 1 when key holds exactly `expect`, 0 when key is not stored, -1 when it
  // holds something else or the call failed.
  virtual int get(std::string_view key, std::string_view expect) = 0;
  // True when key was stored and is deleted now.
  virtual bool remove(std::string_view key) = 0;
  // The number of pairs stored, or -1 on failure.
  virtual int64_t count() = 0;
  // Closes the handle and opens the file again, as a writer or as a reader
  // (read-only). False on failure, after which only the destructor may run.
  virtual bool reopen(bool writer) = 0;
  // The puts between the two calls are one unit (a transaction, a batch).
  // REQUIRES: the kind's `bulk` (see store_kind) is set.
  virtual bool begin_bulk() { return false; }
  virtual bool end_bulk() { return false; }
  const std::string& error() const { return error_; }

 protected:
  std::string error_;
};

// A way to run a store: a column of the table, or (bulk) the fills in one
// unit. `open` creates the store's file at `path` (its directory is new and
// the store's alone) sized for `pairs` pairs; it returns null with the reason
// in *why when it cannot.
struct store_kind {
  std::string name;      // column heading
  std::string settings;  // exactly how it is opened and called: flags, tuning
  bool bulk;             // runs only the fills, each inside begin_bulk/end_bulk
  std::unique_ptr<peer_store> (*open)(const std::string& path, uint64_t pairs, std::string* why);
};

// The name of the kind that runs vorn's fills in a batch; its figures are
// rows of the "vorn" column, not a column of their own.
inline constexpr const char* vorn_batch = "vorn, batch";

// The kinds built into this program, in the table's order.
std::vector<store_kind> store_kinds();

// One line for each store left out of this build and why ("... not found when
// configured").
std::vector<std::string> stores_left_out();

}  // namespace vorn::bench

#endif  // VORN_BENCH_PEER_STORES_H
