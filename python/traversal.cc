// iter(db): the keys, one step of the traversal at a time.
#include <cstdlib>

#include "python/binding.h"

namespace vorn::python {
namespace {

// A traversal gone further than this takes the file's count of pairs, so
// that a traversal of a damaged file that comes round to keys it gave before
// ends; a shorter one takes it only at its end (next(iter(db)) costs no pass
// over the buckets).
constexpr int64_t count_after = 4096;

// The step-by-step traversal (vorn_first_key, then vorn_next_key), checked
// as an export is: on a damaged file it ends early, with no word said, where
// vorn_next_key cannot find the key it is given (a damaged stored hash), and
// it can come round to keys it gave before (a bucket that two directory runs
// name). So it is held against the live entries that vorn_stat counts: fewer
// keys at its end, or more at any time, is damage (code 18 and `damage`).
// Its steps run without the GIL.
class checked_traversal {
 public:
  enum result { key_step, end, failed };

  checked_traversal() = default;
  checked_traversal(const checked_traversal&) = delete;
  checked_traversal& operator=(const checked_traversal&) = delete;
  ~checked_traversal() { drop_key(); }

  result step(vorn_db* db) {
    vorn_item next = started_ ? vorn_next_key(db, key_) : vorn_first_key(db);
    started_ = true;
    if (next.bytes == nullptr) {
      if (vorn_errno != VORN_OK || !count(db)) return failed;
      if (delivered_ < held_) {
        return fail_damaged("the traversal ended after " + std::to_string(delivered_) + " of " +
                            std::to_string(held_) + " pairs");
      }
      return end;
    }
    drop_key();
    key_ = next;
    owned_ = true;
    ++delivered_;
    if (delivered_ == count_after && !count(db)) return failed;
    if (counted_ && delivered_ > held_) {
      return fail_damaged("the traversal gave more keys than the " + std::to_string(held_) +
                          " pairs the file holds");
    }
    return key_step;
  }

  // The key of the last step, which stays the traversal's own.
  vorn_item key() const { return key_; }
  const std::string& damage() const { return damage_; }

 private:
  bool count(vorn_db* db) {
    if (counted_) return true;
    vorn_stat_info info;
    if (vorn_stat(db, &info) != 0) return false;
    held_ = info.pairs;
    counted_ = true;
    return true;
  }
  result fail_damaged(std::string why) {
    damage_ = std::move(why);
    vorn_errno = VORN_E_ILLEGAL_DATA;
    return failed;
  }
  void drop_key() {
    if (owned_) std::free(key_.bytes);
    owned_ = false;
  }

  vorn_item key_{};
  bool owned_ = false;
  bool started_ = false;
  bool counted_ = false;
  int64_t delivered_ = 0;
  int64_t held_ = 0;
  std::string damage_;
};

// What iter(db) returns: the keys, one step of the traversal at a time.
struct key_iterator {
  PyObject_HEAD
  database* source;
  checked_traversal* walk;  // nullptr once the iteration is over
  uint64_t changes;         // source->changes when it began
};

void finish(key_iterator* it) {
  delete it->walk;
  it->walk = nullptr;
}

void iterator_dealloc(PyObject* object) {
  auto* it = reinterpret_cast<key_iterator*>(object);
  finish(it);
  Py_XDECREF(it->source);
  PyTypeObject* tp = Py_TYPE(object);
  tp->tp_free(object);
  Py_DECREF(tp);
}

PyObject* iterator_next(PyObject* object) {
  auto* it = reinterpret_cast<key_iterator*>(object);
  if (it->walk == nullptr) return nullptr;
  database* self = it->source;
  if (self->changes != it->changes) {
    finish(it);
    PyErr_SetString(PyExc_RuntimeError, "the database changed during iteration");
    return nullptr;
  }
  checked_traversal::result r = checked_traversal::failed;
  outcome o;
  checked_traversal* walk = it->walk;
  if (!call(self, [&](vorn_db* db) { r = walk->step(db); }, &o)) {
    finish(it);
    return nullptr;
  }
  if (r == checked_traversal::key_step) {
    return PyBytes_FromStringAndSize(walk->key().bytes, walk->key().size);
  }
  if (r == checked_traversal::failed) raise_failure(self->filename, o, walk->damage());
  finish(it);
  return nullptr;
}

PyType_Slot iterator_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(iterator_dealloc)},
    {Py_tp_iter, reinterpret_cast<void*>(PyObject_SelfIter)},
    {Py_tp_iternext, reinterpret_cast<void*>(iterator_next)},
    {0, nullptr}};

PyType_Spec iterator_spec = {"vorn._KeyIterator", sizeof(key_iterator), 0,
                             Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
                             iterator_slots};

}  // namespace

bool add_iterator_type(PyObject*) {
  objects.key_iterator = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&iterator_spec));
  return objects.key_iterator != nullptr;
}

PyObject* db_iter(PyObject* object) {
  database* self = as_db(object);
  if (self->db == nullptr) return raise_closed();
  auto* it = PyObject_New(key_iterator, objects.key_iterator);
  if (it == nullptr) return nullptr;
  it->walk = new (std::nothrow) checked_traversal;
  it->source = reinterpret_cast<database*>(Py_NewRef(object));
  it->changes = self->changes;
  if (it->walk == nullptr) {
    Py_DECREF(it);
    return PyErr_NoMemory();
  }
  return reinterpret_cast<PyObject*>(it);
}

}  // namespace vorn::python
