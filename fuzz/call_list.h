// The write API driven by fuzz input, against a std::map: the call-list
// grammar that fuzz_store and fuzz_crash share, and the checks of a file
// that a reader must find sound.
//
//   call   := op key [value]        op: byte % 4 = 0 insert, 1 replace,
//                                             2 delete, 3 fetch
//   key    := n byte{n % 5}         each byte % 4 picks 'a', 'b', 0x00, 0xFF
//   value  := n fill                n < 0xF0: n % 48 bytes; else
//                                   (n - 0xEF) * 150 bytes (several blocks);
//                                   byte i is fill + i
//
// Missing input bytes read as 0. Every mismatch aborts with a line saying
// what differed.
#ifndef VORN_FUZZ_CALL_LIST_H
#define VORN_FUZZ_CALL_LIST_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "vorn/vorn.h"

namespace vorn::fuzzing {

using model = std::map<std::string, std::string>;

[[noreturn]] void mismatch(const char* what, const std::string& key);

// The fatal callback of the write targets: no fatal error may happen on a
// well-formed file whose writes all succeed.
void abort_on_fatal(const char* message);

// Input bytes read in order.
class byte_reader {
 public:
  byte_reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool empty() const { return at_ >= size_; }
  uint8_t next() { return at_ < size_ ? data_[at_++] : 0; }
  // The bytes not read yet, as a reader of their own.
  byte_reader rest() const { return {data_ + (at_ < size_ ? at_ : size_), at_ < size_ ? size_ - at_ : 0}; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

// One call of the grammar.
struct fuzz_call {
  int op;  // 0 insert, 1 replace, 2 delete, 3 fetch
  std::string key;
  std::string value;
};
fuzz_call next_call(byte_reader& in);

// Runs `c` on db and checks its result, vorn_errno and (for a fetch) the
// value against `pairs`, which it then updates.
void run_checked(vorn_db* db, const fuzz_call& c, model& pairs);

// Applies `c` to `pairs` as the database applies it.
void apply_call(const fuzz_call& c, model& pairs);

// What a cut inside a batch may leave: each key as it was before the batch,
// or as one of the batch's calls so far left it. Kept as a log of the keys
// the batch touched, so that a call costs no copy of the whole model.
class batch_states {
 public:
  void begin() { touched_.clear(); }
  // Around each call of the batch, with the pairs before it and after it.
  void before_call(const fuzz_call& c, const model& pairs);
  void after_call(const fuzz_call& c, const model& pairs);
  // Whether `found` keeps each key in one of the batch's states, where
  // `now` is the model after the last noted call.
  bool allows(const model& found, const model& now) const;

 private:
  std::map<std::string, std::vector<std::optional<std::string>>> touched_;
};

// The pairs a reader of the file at `path` finds: vorn_check reports
// nothing, and a traversal gives each pair once, each value fetchable.
model read_back(const char* path);

}  // namespace vorn::fuzzing

#endif  // VORN_FUZZ_CALL_LIST_H
