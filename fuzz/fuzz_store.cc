// The write API against a std::map. The input is decoded into a sequence of
// calls on a fresh database of 128-byte blocks (so that buckets fill, split
// and double the directory after a few keys):
//
//   call   := op key [value]        op: byte % 4 = 0 insert, 1 replace,
//                                             2 delete, 3 fetch
//   key    := n byte{n % 5}         each byte % 4 picks 'a', 'b', 0x00, 0xFF
//   value  := n fill                n < 0xF0: n % 48 bytes; else
//                                   (n - 0xEF) * 150 bytes (several blocks);
//                                   byte i is fill + i
//
// Missing input bytes read as 0. After every call its result, vorn_errno and
// (for a fetch) the value must be what the map says. At the end the file must
// keep every rule of the format (tests/support/file_check.h, which does not
// use the library's readers), hold exactly the map's pairs, pass vorn_check,
// and give each pair once to a traversal. Any fatal error aborts: none may
// happen on a well-formed file whose writes all succeed.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "fuzz/fuzz_support.h"
#include "tests/support/file_check.h"
#include "vorn/core/platform.h"
#include "vorn/vorn.h"

namespace {

using model = std::map<std::string, std::string>;

[[noreturn]] void mismatch(const char* what, const std::string& key) {
  std::fprintf(stderr, "==vorn fuzz== %s (key of %zu bytes)\n", what, key.size());
  std::abort();
}

void on_fatal(const char* message) {
  std::fprintf(stderr, "==vorn fuzz== fatal error on a well-formed file: %s\n", message);
  std::abort();
}

class input {
 public:
  input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool empty() const { return at_ >= size_; }
  uint8_t next() { return at_ < size_ ? data_[at_++] : 0; }

  std::string key() {
    static const char alphabet[] = {'a', 'b', '\0', '\xFF'};
    std::string k(next() % 5, '\0');
    for (char& c : k) c = alphabet[next() % 4];
    return k;
  }
  std::string value() {
    const uint8_t n = next();
    const size_t length = n < 0xF0 ? n % 48 : static_cast<size_t>(n - 0xEF) * 150;
    const uint8_t fill = next();
    std::string v(length, '\0');
    for (size_t i = 0; i < length; ++i) v[i] = static_cast<char>(fill + i);
    return v;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

vorn_item item(const std::string& s) { return {const_cast<char*>(s.data()), static_cast<int32_t>(s.size())}; }

void expect(bool holds, const char* what, const std::string& key) {
  if (!holds) mismatch(what, key);
}

void run_call(vorn_db* db, input& in, model& pairs) {
  const int op = in.next() % 4;
  const std::string key = in.key();
  const auto found = pairs.find(key);
  const bool present = found != pairs.end();
  switch (op) {
    case 0:
    case 1: {
      const std::string value = in.value();
      const int r = vorn_store(db, item(key), item(value), op == 0 ? VORN_INSERT : VORN_REPLACE);
      if (op == 0 && present) {
        expect(r == 1 && vorn_errno == VORN_E_CANT_REPLACE, "insert of a stored key", key);
      } else {
        expect(r == 0 && vorn_errno == VORN_OK, "store", key);
        pairs[key] = value;
      }
      break;
    }
    case 2: {
      const int r = vorn_delete(db, item(key));
      if (present) {
        expect(r == 0, "delete of a stored key", key);
        pairs.erase(found);
      } else {
        expect(r == -1 && vorn_errno == VORN_E_NOT_FOUND, "delete of an absent key", key);
      }
      break;
    }
    default: {
      const vorn_item v = vorn_fetch(db, item(key));
      if (present) {
        expect(v.bytes != nullptr && std::string(v.bytes, static_cast<size_t>(v.size)) == found->second,
               "fetch of a stored key", key);
      } else {
        expect(v.bytes == nullptr && vorn_errno == VORN_E_NOT_FOUND, "fetch of an absent key", key);
      }
      std::free(v.bytes);
    }
  }
}

void report_problem(void*, int64_t offset, int, const char* problem) {
  std::fprintf(stderr, "==vorn fuzz== vorn_check at %lld: %s\n", static_cast<long long>(offset), problem);
}

// The file as a reader sees it: vorn_check finds nothing, and a traversal
// gives each of the map's pairs once.
void check_as_reader(const char* path, const model& pairs) {
  vorn_db* db = vorn_open(path, 0, VORN_OPEN_READ, 0, on_fatal);
  if (db == nullptr) mismatch("the written file does not open", "");
  if (vorn_check(db, report_problem, nullptr) != 0) mismatch("vorn_check found problems", "");
  model seen;
  for (vorn_item k = vorn_first_key(db); k.bytes != nullptr;) {
    const std::string key(k.bytes, static_cast<size_t>(k.size));
    const vorn_item v = vorn_fetch(db, k);
    if (v.bytes == nullptr) mismatch("a traversed key cannot be fetched", key);
    if (!seen.emplace(key, std::string(v.bytes, static_cast<size_t>(v.size))).second) {
      mismatch("the traversal gave a key twice", key);
    }
    std::free(v.bytes);
    const vorn_item next = vorn_next_key(db, k);
    std::free(k.bytes);
    k = next;
  }
  vorn_close(db);
  if (seen != pairs) mismatch("the traversal's pairs differ from the map's", "");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static vorn::fuzzing::db_file file;
  file.fill(nullptr, 0);
  vorn::platform::reset();
  vorn::platform::fake_block_size(128);  // a new file takes the preferred block size
  vorn_db* db = vorn_open(file.path(), 0, VORN_OPEN_NEW, 0600, on_fatal);
  vorn::platform::reset();
  if (db == nullptr) mismatch("a new database cannot be created", "");

  model pairs;
  input in(data, size);
  while (!in.empty()) run_call(db, in, pairs);
  vorn_close(db);

  const vorn::test::file_report report = vorn::test::check_file(file.contents(), true, true);
  if (!report.problems.empty()) {
    std::fprintf(stderr, "==vorn fuzz== the format's rules are broken:\n%s", report.text().c_str());
    std::abort();
  }
  if (report.pairs != pairs) mismatch("the file's pairs differ from the map's", "");
  check_as_reader(file.path(), pairs);
  return 0;
}
