// What the library tells about a file as a whole: len(db), stat(), check()
// and the module's rebuild().
#include <vector>

#include "python/binding.h"

namespace vorn::python {
namespace {

// vorn_stat on the database; false with an exception set.
bool stat_of(database* self, vorn_stat_info* info) {
  // result is read only when call succeeded, because a false call returns before it is used.
  int result = 0;
  outcome o;
  if (!call(self, [&](vorn_db* db) { result = vorn_stat(db, info); }, &o)) return false;
  // A nonzero vorn_stat result becomes vorn.error, built from the outcome recorded during the call
  // and carrying the file name. A false call has already left its own exception.
  if (result != 0) raise_failure(self->filename, o);
  return result == 0;
}

// A label and a 64-bit figure that dict_of turns into one dict entry. The stat() and rebuild()
// results are built as arrays of these.
struct named_figure {
  const char* name;
  int64_t value;
};

// A dict of the figures, in their order; nullptr with an exception set.
template <size_t N>
PyObject* dict_of(const named_figure (&figures)[N]) {
  PyObject* dict = PyDict_New();
  // The loop also stops once dict has been cleared. A failed PyLong_FromLongLong or
  // PyDict_SetItemString therefore ends it, returning nullptr with the exception that call set.
  for (size_t i = 0; dict != nullptr && i < N; ++i) {
    PyObject* value = PyLong_FromLongLong(figures[i].value);
    if (value == nullptr || PyDict_SetItemString(dict, figures[i].name, value) != 0) Py_CLEAR(dict);
    // PyDict_SetItemString takes its own reference, so value is released every round, whether or
    // not it was added.
    Py_XDECREF(value);
  }
  return dict;
}

// One report of vorn_check, kept as plain C++ values while the GIL is released. Python objects are
// made from it only after the call returns.
struct found_problem {
  int64_t offset;
  bool repairable;
  std::string text;
};

// vorn_check's report: runs without the GIL. Memory that runs out here ends
// the check with code 1 (the library catches what its callback throws).
void note_problem(void* arg, int64_t offset, int repairable, const char* problem) {
  // The int flag is narrowed to a bool, and the problem text is copied into the std::string.
  static_cast<std::vector<found_problem>*>(arg)->push_back({offset, repairable != 0, problem});
}

// The null entry ends the field table, as PyStructSequence_NewType requires.
PyStructSequence_Field problem_fields[] = {
    {"offset", "where in the file the faulty structure (or the field naming it) lies"},
    {"repairable", "True when rebuild() makes the file whole without losing a pair"},
    {"problem", "what is wrong, one line"},
    {nullptr, nullptr}};

// With 3 visible fields, all of offset, repairable and problem are also tuple items 0 to 2.
PyStructSequence_Desc problem_desc = {"vorn.Problem", "One problem that check() found.",
                                      problem_fields, 3};

PyObject* problem_of(const found_problem& p) {
  // objects.problem is made by add_problem_type at import, before any check() can run.
  PyObject* entry = PyStructSequence_New(objects.problem);
  if (entry == nullptr) return nullptr;
  PyObject* offset = PyLong_FromLongLong(p.offset);
  // "replace" turns invalid UTF-8 in a library message into U+FFFD instead of failing.
  PyObject* text = PyUnicode_DecodeUTF8(p.text.data(), static_cast<Py_ssize_t>(p.text.size()), "replace");
  if (offset == nullptr || text == nullptr) {
    Py_XDECREF(offset);
    Py_XDECREF(text);
    Py_DECREF(entry);
    return nullptr;
  }
  // PyStructSequence_SetItem steals its reference, so offset, the bool and text are not released
  // here.
  PyStructSequence_SetItem(entry, 0, offset);
  PyStructSequence_SetItem(entry, 1, PyBool_FromLong(p.repairable));
  PyStructSequence_SetItem(entry, 2, text);
  return entry;
}

}  // namespace

bool add_problem_type(PyObject* module) {
  // objects.problem keeps its own reference; PyModule_AddObjectRef adds a separate one for the
  // module attribute.
  objects.problem = PyStructSequence_NewType(&problem_desc);
  return objects.problem != nullptr &&
         PyModule_AddObjectRef(module, "Problem", reinterpret_cast<PyObject*>(objects.problem)) == 0;
}

Py_ssize_t db_length(PyObject* object) {
  vorn_stat_info info;
  // -1 with an exception set is how a length slot reports failure to Python.
  if (!stat_of(as_db(object), &info)) return -1;
  return static_cast<Py_ssize_t>(info.pairs);
}

PyObject* db_stat(PyObject* object, PyObject*) {
  vorn_stat_info s;
  if (!stat_of(as_db(object), &s)) return nullptr;
  // Dicts keep insertion order, so the keys of stat() come out in this order.
  const named_figure figures[] = {
      {"file_size", s.file_size},
      {"block_size", s.block_size},
      {"eof_offset", s.eof_offset},
      {"dir_bits", s.dir_bits},
      {"dir_bytes", s.dir_bytes},
      {"bucket_bytes", s.bucket_bytes},
      {"bucket_capacity", s.bucket_capacity},
      {"buckets", s.buckets},
      {"pairs", s.pairs},
      {"key_bytes", s.key_bytes},
      {"value_bytes", s.value_bytes},
      {"bucket_free_spans", s.bucket_free_spans},
      {"bucket_free_bytes", s.bucket_free_bytes},
      {"header_free_spans", s.header_free_spans},
      {"header_free_bytes", s.header_free_bytes},
      {"chain_blocks", s.chain_blocks},
      {"chain_free_spans", s.chain_free_spans},
      {"chain_free_bytes", s.chain_free_bytes},
      {"lost_bytes", s.lost_bytes},
  };
  return dict_of(figures);
}

PyObject* db_check(PyObject* object, PyObject*) {
  database* self = as_db(object);
  std::vector<found_problem> found;
  int64_t result = 0;
  outcome o;
  // A false call has already set an exception, and found is dropped with the vector.
  if (!call(self, [&](vorn_db* db) { result = vorn_check(db, note_problem, &found); }, &o)) {
    return nullptr;
  }
  // Only a negative result is a failure. Any other result returns the collected problems as a
  // list, which may be empty.
  if (result < 0) return raise_failure(self->filename, o);
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(found.size()));
  // PyList_SET_ITEM steals each entry. If problem_of fails, Py_CLEAR frees the list with the
  // entries already set, and the NULL slots left are tolerated by the list's dealloc.
  for (size_t i = 0; list != nullptr && i < found.size(); ++i) {
    PyObject* entry = problem_of(found[i]);
    if (entry == nullptr) Py_CLEAR(list);
    else PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), entry);
  }
  return list;
}

PyObject* rebuild_file(PyObject*, PyObject* args, PyObject* kwargs) {
  // "$" makes salvage and lock keyword-only, and "p" turns any truth value into 0 or 1. lock
  // defaults to 1.
  static const char* keywords[] = {"path", "salvage", "lock", nullptr};
  PyObject* path = nullptr;
  int salvage = 0, lock = 1;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|$pp:rebuild", const_cast<char**>(keywords),
                                   &path, &salvage, &lock)) {
    return nullptr;
  }
  PyObject *filename, *encoded;
  // filename, a str or bytes from os.fspath, is kept for the error. encoded holds the bytes handed
  // to the library. Both are new references that this function releases on every path.
  if (!path_arg(path, &filename, &encoded)) return nullptr;
  // rebuild always opens for writing. For example, lock=False adds VORN_FLAG_NO_LOCK, while
  // lock=True adds nothing.
  const int32_t flags = VORN_OPEN_WRITE | (lock ? 0 : VORN_FLAG_NO_LOCK);
  const char* c_path = PyBytes_AS_STRING(encoded);
  vorn_rebuild_info info{};
  vorn_dump_info lost{};
  int result = 0;
  outcome o;
  // begin_call and end_call run in this same thread, so the thread-local error state they reset
  // and collect belongs to this rebuild. c_path stays valid because encoded is released only
  // afterwards.
  Py_BEGIN_ALLOW_THREADS
  begin_call();
  result = salvage ? vorn_rebuild_salvage(c_path, flags, &info, &lost) : vorn_rebuild(c_path, flags, &info);
  o = end_call();
  Py_END_ALLOW_THREADS
  Py_DECREF(encoded);
  if (result != 0) {
    // Only a plain rebuild that fails with VORN_E_ILLEGAL_DATA gets the hint to use salvage=True.
    // Every other failure gets no detail.
    const bool damaged = !salvage && o.code == VORN_E_ILLEGAL_DATA;
    raise_failure(filename, o,
                  damaged ? "a pair is damaged (check() tells where); rebuild(path, salvage=True) "
                            "rebuilds the file from what can be read"
                          : "");
    Py_DECREF(filename);
    return nullptr;
  }
  Py_DECREF(filename);
  const named_figure figures[] = {{"pairs", info.pairs},
                                  {"old_size", info.old_size},
                                  {"new_size", info.new_size}};
  PyObject* dict = dict_of(figures);
  // Py_True and Py_False are borrowed, and the dict takes its own reference. When dict_of failed,
  // dict is null and Py_XDECREF ignores it.
  if (dict == nullptr || PyDict_SetItemString(dict, "replaced", info.replaced ? Py_True : Py_False) != 0) {
    Py_XDECREF(dict);
    return nullptr;
  }
  // A plain rebuild returns four keys: pairs, old_size, new_size and replaced.
  if (!salvage) return dict;
  PyObject* unreadable = PyLong_FromLongLong(lost.unreadable);
  PyObject* damage = PyDict_New();
  // The && chain stops at the first failure. The dict holds its own references, so the local
  // unreadable and damage are released below whether or not they were added.
  bool ok = unreadable != nullptr && damage != nullptr &&
            PyDict_SetItemString(dict, "unreadable", unreadable) == 0 &&
            PyDict_SetItemString(dict, "damage", damage) == 0;
  // Only kinds with a nonzero count get an entry, keyed by vorn_damage_text. For example, 3 hits
  // of one kind and 0 of every other kind give damage a single key with value 3.
  for (int kind = 0; ok && kind < VORN_DAMAGE_KINDS; ++kind) {
    if (lost.damage[kind] == 0) continue;
    PyObject* count = PyLong_FromLongLong(lost.damage[kind]);
    ok = count != nullptr && PyDict_SetItemString(damage, vorn_damage_text(kind), count) == 0;
    Py_XDECREF(count);
  }
  Py_XDECREF(unreadable);
  Py_XDECREF(damage);
  // On any failure the partly filled dict is freed, and nullptr is returned with the exception of
  // the failing call.
  if (!ok) Py_CLEAR(dict);
  return dict;
}

}  // namespace vorn::python
