/*
 * Drives vorn's public calls from fuzz bytes and checks them against a std::map model. next_call
 * decodes one call, and run_checked executes it and compares the result and vorn_errno with what
 * the model predicts. Only then does apply_call update the model, so each check sees the state
 * before its own call. batch_states logs every value a touched key took during a batch, and
 * read_back reopens the file read-only, runs vorn_check and traverses the file into a fresh model.
 */
#include "fuzz/call_list.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace vorn::fuzzing {
namespace {

vorn_item item(const std::string& s) { return {const_cast<char*>(s.data()), static_cast<int32_t>(s.size())}; }

void expect(bool holds, const char* what, const std::string& key) {
  if (!holds) mismatch(what, key);
}

void report_problem(void*, int64_t offset, int, const char* problem) {
  std::fprintf(stderr, "==vorn fuzz== vorn_check at %lld: %s\n", static_cast<long long>(offset), problem);
}

}  // namespace

void mismatch(const char* what, const std::string& key) {
  std::fprintf(stderr, "==vorn fuzz== %s (key of %zu bytes)\n", what, key.size());
  std::abort();
}

void abort_on_fatal(const char* message) {
  std::fprintf(stderr, "==vorn fuzz== fatal error on a well-formed file: %s\n", message);
  std::abort();
}

fuzz_call next_call(byte_reader& in) {
  static const char alphabet[] = {'a', 'b', '\0', '\xFF'};
  fuzz_call c;
  c.op = in.next() % 4;
  c.key.assign(in.next() % 5, '\0');
  for (char& ch : c.key) ch = alphabet[in.next() % 4];
  // Only insert and replace read the two value bytes; delete and fetch leave the value empty.
  if (c.op < 2) {
    const uint8_t n = in.next();
    // For example, n = 0x20 gives 32 bytes, n = 0xF0 gives 1 × 150 = 150 bytes, and n = 0xFF gives
    // 16 × 150 = 2400 bytes.
    const size_t length = n < 0xF0 ? n % 48 : static_cast<size_t>(n - 0xEF) * 150;
    const uint8_t fill = in.next();
    c.value.assign(length, '\0');
    // fill + i wraps modulo 256 in char, so long values repeat every 256 bytes.
    for (size_t i = 0; i < length; ++i) c.value[i] = static_cast<char>(fill + i);
  }
  return c;
}

void apply_call(const fuzz_call& c, model& pairs) {
  if (c.op == 2) {
    pairs.erase(c.key);
  } else if (c.op == 1 || (c.op == 0 && pairs.count(c.key) == 0)) {
    pairs[c.key] = c.value;
  }
}

void run_checked(vorn_db* db, const fuzz_call& c, model& pairs) {
  const auto found = pairs.find(c.key);
  const bool present = found != pairs.end();
  switch (c.op) {
    case 0:
    case 1: {
      const int r = vorn_store(db, item(c.key), item(c.value), c.op == 0 ? VORN_INSERT : VORN_REPLACE);
      if (c.op == 0 && present) {
        // Return value 1 together with VORN_E_CANT_REPLACE is the only accepted outcome of
        // inserting a stored key.
        expect(r == 1 && vorn_errno == VORN_E_CANT_REPLACE, "insert of a stored key", c.key);
      } else {
        expect(r == 0 && vorn_errno == VORN_OK, "store", c.key);
      }
      break;
    }
    case 2: {
      const int r = vorn_delete(db, item(c.key));
      if (present) {
        expect(r == 0, "delete of a stored key", c.key);
      } else {
        expect(r == -1 && vorn_errno == VORN_E_NOT_FOUND, "delete of an absent key", c.key);
      }
      break;
    }
    default: {
      const vorn_item v = vorn_fetch(db, item(c.key));
      if (present) {
        expect(v.bytes != nullptr && std::string(v.bytes, static_cast<size_t>(v.size)) == found->second,
               "fetch of a stored key", c.key);
      } else {
        expect(v.bytes == nullptr && vorn_errno == VORN_E_NOT_FOUND, "fetch of an absent key", c.key);
      }
      std::free(v.bytes);
    }
  }
  // The model is updated last, so every check above compares against the state before this call.
  apply_call(c, pairs);
}

namespace {

std::optional<std::string> value_of(const model& pairs, const std::string& key) {
  const auto at = pairs.find(key);
  if (at == pairs.end()) return std::nullopt;
  return at->second;
}

}  // namespace

void batch_states::before_call(const fuzz_call& c, const model& pairs) {
  // Only the first touch records the value from before the batch. after_call then appends the
  // value after each call, so an insert and then a delete of an absent key logs [absent, value,
  // absent].
  auto [at, first] = touched_.try_emplace(c.key);
  if (first) at->second.push_back(value_of(pairs, c.key));
}

void batch_states::after_call(const fuzz_call& c, const model& pairs) {
  touched_[c.key].push_back(value_of(pairs, c.key));
}

bool batch_states::allows(const model& found, const model& now) const {
  // A key the batch did not touch is as it was before the batch, which is as
  // it is now.
  auto untouched_holds = [&](const model& a, const model& b) {
    for (const auto& [k, v] : a) {
      if (touched_.count(k) == 0 && value_of(b, k) != v) return false;
    }
    return true;
  };
  // The check runs both ways, so an untouched key present in only one of the two maps fails.
  if (!untouched_holds(found, now) || !untouched_holds(now, found)) return false;
  for (const auto& [k, states] : touched_) {
    // Each touched key must hold one of its logged states, with absence as nullopt.
    if (std::find(states.begin(), states.end(), value_of(found, k)) == states.end()) return false;
  }
  return true;
}

model read_back(const char* path) {
  // abort_on_fatal turns any fatal error while reading into an abort.
  vorn_db* db = vorn_open(path, 0, VORN_OPEN_READ, 0, abort_on_fatal);
  if (db == nullptr) mismatch("the written file does not open", "");
  if (vorn_check(db, report_problem, nullptr) != 0) mismatch("vorn_check found problems", "");
  model seen;
  for (vorn_item k = vorn_first_key(db); k.bytes != nullptr;) {
    const std::string key(k.bytes, static_cast<size_t>(k.size));
    const vorn_item v = vorn_fetch(db, k);
    if (v.bytes == nullptr) mismatch("a traversed key cannot be fetched", key);
    // emplace fails when a key is seen again, which catches a traversal that repeats a key.
    if (!seen.emplace(key, std::string(v.bytes, static_cast<size_t>(v.size))).second) {
      mismatch("the traversal gave a key twice", key);
    }
    std::free(v.bytes);
    const vorn_item next = vorn_next_key(db, k);
    // The key is freed only after vorn_next_key has used it to find the next one.
    std::free(k.bytes);
    k = next;
  }
  vorn_close(db);
  return seen;
}

}  // namespace vorn::fuzzing
