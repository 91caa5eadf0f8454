// keys(), values(), items() and clear(): every pair, as the export gives it.
//
// The export (vorn_export_stream) is the library's fastest way through the
// file, and it never reports success on a short traversal of a damaged file.
// It writes the pairs in traversal order, byte for byte as the step-by-step
// traversal (iter(db)) would, as flat dump records; they are read back here
// as they come, a group of records at a time, into the list.
#include <algorithm>
#include <string>
#include <vector>

#include "python/gil_stream.h"

namespace vorn::python {
namespace {

// A flat dump's bytes before its first record: banner, version text,
// separator (vorn.h).
constexpr size_t dump_prefix_bytes = 148;

// A length field of a flat dump record: 4 bytes, little-endian.
size_t dump_length(const char* p) {
  const auto* b = reinterpret_cast<const unsigned char*>(p);
  return static_cast<size_t>(b[0]) | static_cast<size_t>(b[1]) << 8 |
         static_cast<size_t>(b[2]) << 16 | static_cast<size_t>(b[3]) << 24;
}

enum class part { keys, values, items };

// The export's stream: each whole record becomes an entry of the list.
class pair_lister : public gil_stream {
 public:
  explicit pair_lister(part wanted) : wanted_(wanted), list_(PyList_New(0)) {}
  ~pair_lister() override { Py_XDECREF(list_); }

  // Every pair of the open database into the list; nullptr with an exception
  // set on failure or damage.
  PyObject* run_export(database* self) {
    if (list_ == nullptr) return nullptr;
    int result = -1;
    vorn_dump_info info{};
    outcome o;
    if (!run(self, "w", [&](vorn_db* db, FILE* stream) { result = vorn_export_stream(db, stream, 0, &info); },
             &o)) {
      return nullptr;
    }
    if (result < 0 || o.code != VORN_OK) {
      const std::string detail =
          info.held >= 0 && info.written < info.held
              ? "the export ended after " + std::to_string(info.written) + " of " +
                    std::to_string(info.held) + " pairs"
              : "";
      return raise_failure(self->filename, o, detail);
    }
    if (!pending_.empty() || prefix_left_ != 0) {
      o.code = VORN_E_ILLEGAL_DATA;
      return raise_failure(self->filename, o, "the export ended inside a record");
    }
    PyObject* list = list_;
    list_ = nullptr;
    return list;
  }

 protected:
  ssize_t write_some(const char* bytes, size_t n) override {
    try {
      size_t at = 0;
      // The record that the last piece began, completed byte by byte as far
      // as its length fields tell (the piece itself is read in place).
      while (!pending_.empty() && at < n) {
        const size_t take = std::min(missing(), n - at);
        pending_.append(bytes + at, take);
        at += take;
        if (missing() == 0) {
          if (take_records(pending_.data(), pending_.size()) < 0) return -1;
          pending_.clear();
        }
      }
      const ssize_t used = take_records(bytes + at, n - at);
      if (used < 0) return -1;
      if (pending_.empty()) pending_.assign(bytes + at + used, n - at - static_cast<size_t>(used));
    } catch (const std::bad_alloc&) {
      PyErr_NoMemory();
      return -1;
    }
    return static_cast<ssize_t>(n);
  }

 private:
  // Lists the whole records at the start of the n bytes at p: the bytes they
  // take, or -1 with an exception set.
  ssize_t take_records(const char* p, size_t n) {
    size_t at = std::min(prefix_left_, n);
    prefix_left_ -= at;
    for (;;) {
      if (n - at < 4) break;
      const size_t key_size = dump_length(p + at);
      if (n - at - 4 < key_size + 4) break;
      const size_t value_size = dump_length(p + at + 4 + key_size);
      if (n - at - 8 - key_size < value_size) break;
      if (!add(p + at + 4, key_size, p + at + 8 + key_size, value_size)) return -1;
      at += 8 + key_size + value_size;
    }
    return static_cast<ssize_t>(at);
  }

  // The bytes the pending record lacks as far as its length fields known so
  // far tell: 0 once it is whole.
  size_t missing() const {
    const size_t have = pending_.size();
    if (have < 4) return 4 - have;
    const size_t key_size = dump_length(pending_.data());
    if (have < 8 + key_size) return 8 + key_size - have;
    return 8 + key_size + dump_length(pending_.data() + 4 + key_size) - have;
  }

  bool add(const char* key, size_t key_size, const char* value, size_t value_size) {
    PyObject* entry = nullptr;
    if (wanted_ == part::keys) {
      entry = PyBytes_FromStringAndSize(key, static_cast<Py_ssize_t>(key_size));
    } else if (wanted_ == part::values) {
      entry = PyBytes_FromStringAndSize(value, static_cast<Py_ssize_t>(value_size));
    } else {
      entry = PyTuple_New(2);
      PyObject* k = entry != nullptr ? PyBytes_FromStringAndSize(key, static_cast<Py_ssize_t>(key_size)) : nullptr;
      PyObject* v = k != nullptr ? PyBytes_FromStringAndSize(value, static_cast<Py_ssize_t>(value_size)) : nullptr;
      if (v == nullptr) {
        Py_XDECREF(k);
        Py_CLEAR(entry);
      } else {
        PyTuple_SET_ITEM(entry, 0, k);
        PyTuple_SET_ITEM(entry, 1, v);
      }
    }
    const bool added = entry != nullptr && PyList_Append(list_, entry) == 0;
    Py_XDECREF(entry);
    return added;
  }

  part wanted_;
  PyObject* list_;
  size_t prefix_left_ = dump_prefix_bytes;
  std::string pending_;
};

PyObject* list_of(PyObject* object, part wanted) {
  pair_lister lister(wanted);
  return lister.run_export(as_db(object));
}

}  // namespace

PyObject* db_keys(PyObject* object, PyObject*) { return list_of(object, part::keys); }
PyObject* db_values(PyObject* object, PyObject*) { return list_of(object, part::values); }
PyObject* db_items(PyObject* object, PyObject*) { return list_of(object, part::items); }

PyObject* db_clear(PyObject* object, PyObject*) {
  database* self = as_db(object);
  PyObject* keys = list_of(object, part::keys);
  if (keys == nullptr) return nullptr;
  // The list is this call's own and its bytes never change: the deletes read
  // them without the GIL.
  std::vector<vorn_item> items;
  try {
    items.reserve(static_cast<size_t>(PyList_GET_SIZE(keys)));
  } catch (const std::bad_alloc&) {
    Py_DECREF(keys);
    return PyErr_NoMemory();
  }
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(keys); ++i) {
    PyObject* key = PyList_GET_ITEM(keys, i);
    items.push_back({PyBytes_AS_STRING(key), static_cast<int32_t>(PyBytes_GET_SIZE(key))});
  }
  outcome o;
  const bool called = call(
      self,
      [&](vorn_db* db) {
        for (const vorn_item& key : items) {
          // A key another process deleted meanwhile (lock=False) is gone already.
          if (vorn_delete(db, key) != 0 && vorn_errno != VORN_E_NOT_FOUND) return;
          vorn_errno = VORN_OK;
        }
      },
      &o);
  Py_DECREF(keys);
  if (!called) return nullptr;
  ++self->changes;
  if (o.code != VORN_OK) return raise_failure(self->filename, o);
  Py_RETURN_NONE;
}

}  // namespace vorn::python
