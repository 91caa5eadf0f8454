// vorn.Database: opening and closing, and the mapping's single-key
// operations.
#include <cstdlib>
#include <cstring>

#include "python/binding.h"

namespace vorn::python {
namespace {

// The access mode and option bits that a flag such as "c" or "ns" stands for;
// -1 with ValueError set for any other flag.
int32_t mode_of_flag(const char* flag) {
  // The first character picks the access mode and each later one may only be 's', which adds
  // VORN_FLAG_SYNC. For example, "cs" gives VORN_OPEN_CREATE | VORN_FLAG_SYNC, while "rs", "cc"
  // and the empty string (whose first character is '\0') all fall to ValueError.
  int32_t mode = 0;
  switch (flag[0]) {
    case 'r': mode = VORN_OPEN_READ; break;
    case 'w': mode = VORN_OPEN_WRITE; break;
    case 'c': mode = VORN_OPEN_CREATE; break;
    case 'n': mode = VORN_OPEN_NEW; break;
    default:
      PyErr_Format(PyExc_ValueError, "flag must be 'r', 'w', 'c' or 'n', not '%s'", flag);
      return -1;
  }
  for (const char* c = flag + 1; *c != '\0'; ++c) {
    // A reader's flag takes no suffix at all. Any suffix character other than 's' is rejected
    // whatever the mode.
    if (*c != 's' || mode == VORN_OPEN_READ) {
      PyErr_Format(PyExc_ValueError, "flag '%s': only a writer's flag takes 's' (sync)", flag);
      return -1;
    }
    mode |= VORN_FLAG_SYNC;
  }
  return mode;
}

// Closes the handle; the close's outcome in *o.
void close_handle(database* self, outcome* o) {
  // self->db is cleared while the GIL is still held, so once the GIL is released, code that checks
  // db already finds the handle closed and does not reach vorn_close for it again.
  vorn_db* db = self->db;
  self->db = nullptr;
  Py_BEGIN_ALLOW_THREADS
  begin_call();
  vorn_close(db);
  *o = end_call();
  Py_END_ALLOW_THREADS
}

void db_dealloc(PyObject* object) {
  database* self = as_db(object);
  // raise_failure would overwrite an exception already pending, so that exception is fetched first
  // and restored afterwards. A failed sync at close, the one outcome reported here, goes to
  // PyErr_WriteUnraisable because a destructor cannot raise.
  if (self->db != nullptr) {
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    outcome o;
    close_handle(self, &o);
    if (o.code == VORN_E_WRITE) {
      raise_failure(self->filename, o);
      PyErr_WriteUnraisable(nullptr);
    }
    PyErr_Restore(type, value, traceback);
  }
  // open_database can release an object before it has a lock or a filename (tp_alloc zeroes them),
  // so both may be null here.
  if (self->lock != nullptr) PyThread_free_lock(self->lock);
  Py_XDECREF(self->filename);
  // Instances of a type made by PyType_FromSpec hold a reference to that type, so it is released
  // after the memory is freed.
  PyTypeObject* tp = Py_TYPE(object);
  tp->tp_free(object);
  Py_DECREF(tp);
}

PyObject* db_repr(PyObject* object) {
  database* self = as_db(object);
  // %R gives the repr of the path object exactly as the caller passed it in.
  if (self->db == nullptr) return PyUnicode_FromFormat("<vorn.Database %R, closed>", self->filename);
  return PyUnicode_FromFormat("<vorn.Database %R, flag '%c'>", self->filename, self->flag);
}

PyObject* db_close(PyObject* object, PyObject*) {
  database* self = as_db(object);
  if (self->db == nullptr) Py_RETURN_NONE;
  // enter fails in two cases. If another thread closed the handle meanwhile, db is null and the
  // error is dropped. If this thread is already inside a call on the handle, db is still set and
  // the error propagates.
  if (!enter(self)) {
    // Closed by another thread meanwhile: closing twice is no error.
    if (self->db != nullptr) return nullptr;
    PyErr_Clear();
    Py_RETURN_NONE;
  }
  outcome o;
  close_handle(self, &o);
  // The lock is released only after close_handle returns, so a waiting thread wakes to a closed
  // handle.
  leave(self);
  // The close syncs a writer's file; a failed sync is the one failure it has.
  if (o.code == VORN_E_WRITE) return raise_failure(self->filename, o);
  Py_RETURN_NONE;
}

PyObject* db_enter(PyObject* object, PyObject*) {
  // __enter__ hands back the same object with a new reference, but only while it is open.
  if (as_db(object)->db == nullptr) return raise_closed();
  return Py_NewRef(object);
}

PyObject* db_exit(PyObject* object, PyObject*) { return db_close(object, nullptr); }

PyObject* db_sync(PyObject* object, PyObject*) {
  database* self = as_db(object);
  int result = 0;
  outcome o;
  // call returns false, with vorn.error set, only when the handle is closed. A failed sync shows
  // up instead as a nonzero result.
  if (!call(self, [&](vorn_db* db) { result = vorn_sync(db); }, &o)) return nullptr;
  if (result != 0) return raise_failure(self->filename, o);
  Py_RETURN_NONE;
}

// The value stored under `key`: 1 with *value set, 0 when the key is absent,
// -1 with an exception set.
int fetch(database* self, PyObject* key, PyObject** value) {
  // vorn_fetch signals both an absent key and a failure with null bytes, so the outcome's code
  // tells them apart. take_bytes frees the library's buffer in either case.
  item_arg k;
  if (!k.set(key)) return -1;
  vorn_item v{};
  outcome o;
  if (!call(self, [&](vorn_db* db) { v = vorn_fetch(db, k.item()); }, &o)) return -1;
  if (v.bytes == nullptr) {
    if (o.code == VORN_E_NOT_FOUND) return 0;
    raise_failure(self->filename, o);
    return -1;
  }
  *value = take_bytes(v);
  return *value != nullptr ? 1 : -1;
}

// fetch returns 0 for an absent key, which becomes KeyError. On -1 the exception is already set
// and value is still nullptr, which is then returned.
PyObject* db_subscript(PyObject* object, PyObject* key) {
  PyObject* value = nullptr;
  if (fetch(as_db(object), key, &value) == 0) PyErr_SetObject(PyExc_KeyError, key);
  return value;
}

int store(database* self, PyObject* key, PyObject* value) {
  item_arg k, v;
  if (!k.set(key) || !v.set(value)) return -1;
  int result = 0;
  outcome o;
  // VORN_REPLACE overwrites any value stored under the key already, as mapping assignment
  // requires.
  if (!call(self, [&](vorn_db* db) { result = vorn_store(db, k.item(), v.item(), VORN_REPLACE); },
            &o)) {
    return -1;
  }
  // The counter goes up whenever the library call ran, whatever its result, so iterations begun
  // before this point end at their next step.
  ++self->changes;
  if (result != 0) raise_failure(self->filename, o);
  return result == 0 ? 0 : -1;
}

int db_ass_subscript(PyObject* object, PyObject* key, PyObject* value) {
  database* self = as_db(object);
  // A null value is how Python asks for deletion through mp_ass_subscript.
  if (value != nullptr) return store(self, key, value);
  item_arg k;
  if (!k.set(key)) return -1;
  int result = 0;
  outcome o;
  if (!call(self, [&](vorn_db* db) { result = vorn_delete(db, k.item()); }, &o)) return -1;
  ++self->changes;
  if (result == 0) return 0;
  // Only an absent key becomes KeyError. Any other failure becomes vorn.error.
  if (o.code == VORN_E_NOT_FOUND) {
    PyErr_SetObject(PyExc_KeyError, key);
  } else {
    raise_failure(self->filename, o);
  }
  return -1;
}

int db_contains(PyObject* object, PyObject* key) {
  PyObject* value = nullptr;
  // fetch's 1, 0 and -1 already match what sq_contains must return. The value fetched is dropped.
  const int found = fetch(as_db(object), key, &value);
  Py_XDECREF(value);
  return found;
}

// Whether any pair is stored: the first key of a traversal, where len()
// counts the entries of every bucket.
int db_bool(PyObject* object) {
  database* self = as_db(object);
  vorn_item first{};
  outcome o;
  if (!call(self, [&](vorn_db* db) { first = vorn_first_key(db); }, &o)) return -1;
  std::free(first.bytes);
  // A null first key with VORN_OK means the file holds no pair. Any other code is a failure of the
  // traversal.
  if (first.bytes != nullptr) return 1;
  if (o.code == VORN_OK) return 0;
  raise_failure(self->filename, o);
  return -1;
}

// False with TypeError set unless a method that takes a key and an optional
// default has one or two arguments.
bool key_and_default(const char* name, Py_ssize_t nargs) {
  if (nargs == 1 || nargs == 2) return true;
  PyErr_Format(PyExc_TypeError, "%s expected 1 or 2 arguments, got %zd", name, nargs);
  return false;
}

PyObject* db_get(PyObject* object, PyObject* const* args, Py_ssize_t nargs) {
  if (!key_and_default("get", nargs)) return nullptr;
  PyObject* value = nullptr;
  const int found = fetch(as_db(object), args[0], &value);
  // A found value returns here. So does -1, where value is nullptr and the exception set by fetch
  // propagates.
  if (found != 0) return value;
  return Py_NewRef(nargs > 1 ? args[1] : Py_None);
}

PyObject* db_setdefault(PyObject* object, PyObject* const* args, Py_ssize_t nargs) {
  if (!key_and_default("setdefault", nargs)) return nullptr;
  database* self = as_db(object);
  PyObject* value = nullptr;
  const int found = fetch(self, args[0], &value);
  if (found != 0) return value;
  PyObject* fallback = nargs > 1 ? args[1] : nullptr;
  item_arg v;
  // With no default given, v keeps an empty item of size 0, so the value built below is b''.
  if (fallback != nullptr && !v.set(fallback)) return nullptr;
  // What is stored, as bytes, whatever the default was given as.
  PyObject* stored = PyBytes_FromStringAndSize(v.item().bytes, v.item().size);
  // If the store fails, its exception stands and the bytes object is released, so nullptr is
  // returned.
  if (stored != nullptr && store(self, args[0], stored) != 0) Py_CLEAR(stored);
  return stored;
}

// Each function is cast through a plain function pointer type so that functions of different
// signatures fit ml_meth. The METH_ flags beside each entry tell Python which signature to call
// with.
#define FUNCTION(f) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f))

// Each docstring begins with a "name($self, ...)\n--\n\n" line, the form CPython uses to give
// inspect a signature.
PyMethodDef db_methods[] = {
    {"get", FUNCTION(db_get), METH_FASTCALL,
     "get($self, key, default=None, /)\n--\n\n"
     "The value stored under key, or default when there is none."},
    {"setdefault", FUNCTION(db_setdefault), METH_FASTCALL,
     "setdefault($self, key, default=b'', /)\n--\n\n"
     "The value stored under key; when there is none, store default and\n"
     "return it as bytes."},
    {"keys", FUNCTION(db_keys), METH_NOARGS,
     "keys($self, /)\n--\n\n"
     "A list of every key, in the file's order: free to change the database\n"
     "while going over it."},
    {"values", FUNCTION(db_values), METH_NOARGS,
     "values($self, /)\n--\n\nA list of every value, in the order of keys()."},
    {"items", FUNCTION(db_items), METH_NOARGS,
     "items($self, /)\n--\n\nA list of every (key, value) pair, in the order of keys()."},
    {"clear", FUNCTION(db_clear), METH_NOARGS, "clear($self, /)\n--\n\nDelete every pair."},
    {"sync", FUNCTION(db_sync), METH_NOARGS,
     "sync($self, /)\n--\n\nPut the file on stable storage now (nothing to do for a reader)."},
    {"close", FUNCTION(db_close), METH_NOARGS,
     "close($self, /)\n--\n\n"
     "Close the database and release its lock; closing again does nothing.\n"
     "A writer's file is synced first: vorn.error when that fails."},
    {"dump", FUNCTION(db_dump), METH_VARARGS | METH_KEYWORDS,
     "dump($self, target, /, form='binary', *, sort=False, print=False, leave_out=False)\n--\n\n"
     "Write every pair to target: a path, where a new file is created (an\n"
     "existing file is an error), or a binary file object open for writing.\n"
     "form: 'binary' (the flat dump of vornexport), 'lmdb' or 'bdb' (the text\n"
     "dump that mdb_load and db_load read; print=True its print format),\n"
     "'jsonl' (one {\"key\": K, \"value\": V} a line, base64 objects for bytes\n"
     "that are not UTF-8). sort=True: in key byte order. Keys LMDB cannot hold\n"
     "(empty, longer than 511 bytes) raise vorn.error (E_UNFIT_KEY) before\n"
     "anything is written, unless leave_out=True leaves them out. Returns the\n"
     "number of pairs written. A damaged file raises vorn.error, never writes a\n"
     "short dump in silence."},
    {"load", FUNCTION(db_load), METH_VARARGS | METH_KEYWORDS,
     "load($self, source, replace=False, form='binary')\n--\n\n"
     "Store every pair of the dump at source (a path or a binary file object\n"
     "open for reading), as each is read: form 'binary' (the flat dump),\n"
     "'lmdb', 'bdb' or 'text' (the text dump of mdb_dump and db_dump),\n"
     "'jsonl', or None (told from the first byte). A key stored already raises vorn.error (code\n"
     "E_CANT_REPLACE) unless replace is true; input that is not such a dump\n"
     "raises it with code E_ILLEGAL_DATA and the line or byte where it goes\n"
     "wrong. Pairs stored before a failure stay. Returns the number of pairs\n"
     "stored."},
    {"check", FUNCTION(db_check), METH_NOARGS,
     "check($self, /)\n--\n\n"
     "Verify the whole file as stored and return the list of problems found\n"
     "(empty for a sound file), each a vorn.Problem(offset, repairable,\n"
     "problem): repairable problems are what rebuild() makes whole."},
    {"stat", FUNCTION(db_stat), METH_NOARGS,
     "stat($self, /)\n--\n\n"
     "Figures about the file as a dict: sizes, pairs, key and value bytes,\n"
     "free space in its three tiers and lost bytes."},
    {"__enter__", FUNCTION(db_enter), METH_NOARGS, nullptr},
    {"__exit__", FUNCTION(db_exit), METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr}};

#undef FUNCTION

PyType_Slot db_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(db_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(db_repr)},
    {Py_tp_iter, reinterpret_cast<void*>(db_iter)},
    {Py_tp_methods, db_methods},
    {Py_nb_bool, reinterpret_cast<void*>(db_bool)},
    {Py_mp_length, reinterpret_cast<void*>(db_length)},
    {Py_mp_subscript, reinterpret_cast<void*>(db_subscript)},
    {Py_mp_ass_subscript, reinterpret_cast<void*>(db_ass_subscript)},
    {Py_sq_contains, reinterpret_cast<void*>(db_contains)},
    {0, nullptr}};

// BASETYPE lets the Python class Database derive from this C type. DISALLOW_INSTANTIATION means
// instances come only from open_database.
PyType_Spec db_spec = {"vorn._Database", sizeof(database), 0,
                       Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE |
                           Py_TPFLAGS_DISALLOW_INSTANTIATION,
                       db_slots};

const char database_doc[] =
    "An open database: a mutable mapping of bytes to bytes (vorn.open makes\n"
    "one). db[key], db[key] = value, del db[key], key in db, len(db), iter(db);\n"
    "str keys and values are stored as their UTF-8 bytes, and any bytes-like\n"
    "object is taken as its bytes. A context manager that closes it.\n\n"
    "Every call that touches the file runs without the GIL; one thread at a\n"
    "time uses the handle, others wait for it. Changing the database ends the\n"
    "iterations begun before (RuntimeError at their next step): go over\n"
    "keys(), a list, to change it on the way.";

}  // namespace

bool add_database_type(PyObject* module) {
  // The C type first, then MutableMapping for isinstance and the mixin
  // methods (pop, popitem, update, __eq__): vorn.Database derives from both.
  PyObject* base = PyType_FromSpec(&db_spec);
  PyObject* abc = PyImport_ImportModule("collections.abc");
  // If the import fails, mapping stays null and cls is never built. The function then returns
  // false with the import's exception set.
  PyObject* mapping = abc != nullptr ? PyObject_GetAttrString(abc, "MutableMapping") : nullptr;
  PyObject* cls = nullptr;
  if (base != nullptr && mapping != nullptr) {
    // The class is made by calling MutableMapping's metaclass with a name, the two bases and a
    // namespace. An empty __slots__ keeps instances free of a __dict__.
    cls = PyObject_CallFunction(reinterpret_cast<PyObject*>(Py_TYPE(mapping)), "s(OO){s:(),s:s,s:s}",
                                "Database", base, mapping, "__slots__", "__module__", "vorn",
                                "__doc__", database_doc);
  }
  Py_XDECREF(base);
  Py_XDECREF(abc);
  Py_XDECREF(mapping);
  if (cls == nullptr) return false;
  // objects.database keeps the reference returned by the class call. The module takes a reference
  // of its own.
  objects.database = reinterpret_cast<PyTypeObject*>(cls);
  return PyModule_AddObjectRef(module, "Database", cls) == 0;
}

PyObject* open_database(PyObject*, PyObject* args, PyObject* kwargs) {
  // The path is required and flag and mode are positional or keyword. block_size and lock are
  // keyword-only, and lock is read by truth value.
  static const char* keywords[] = {"path", "flag", "mode", "block_size", "lock", nullptr};
  PyObject* path = nullptr;
  const char* flag = "r";
  int perm = 0666, block_size = 0, lock = 1;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|si$ip:open", const_cast<char**>(keywords),
                                   &path, &flag, &perm, &block_size, &lock)) {
    return nullptr;
  }
  const int32_t mode = mode_of_flag(flag);
  if (mode < 0) return nullptr;
  PyObject *filename, *encoded;
  if (!path_arg(path, &filename, &encoded)) return nullptr;
  // lock=False adds VORN_FLAG_NO_LOCK to the open flags.
  const int32_t flags = mode | (lock ? 0 : VORN_FLAG_NO_LOCK);
  // c_path points into encoded's buffer, so encoded is released only after vorn_open returns.
  const char* c_path = PyBytes_AS_STRING(encoded);
  vorn_db* db = nullptr;
  outcome o;
  Py_BEGIN_ALLOW_THREADS
  begin_call();
  // note_fatal is passed as the on_fatal callback, so a fatal error's message reaches the
  // exception raised below.
  db = vorn_open(c_path, block_size, flags, perm, note_fatal);
  o = end_call();
  Py_END_ALLOW_THREADS
  Py_DECREF(encoded);
  if (db == nullptr) {
    raise_failure(filename, o);
    Py_DECREF(filename);
    return nullptr;
  }
  auto* self = reinterpret_cast<database*>(objects.database->tp_alloc(objects.database, 0));
  PyThread_type_lock handle_lock = PyThread_allocate_lock();
  // On this failure path the handle is closed with the GIL held. Py_XDECREF on a zeroed object
  // runs db_dealloc, which skips its null db, lock and filename.
  if (self == nullptr || handle_lock == nullptr) {
    if (handle_lock != nullptr) PyThread_free_lock(handle_lock);
    Py_XDECREF(self);
    vorn_close(db);
    Py_DECREF(filename);
    return PyErr_NoMemory();
  }
  self->db = db;
  self->filename = filename;
  self->lock = handle_lock;
  self->owner = 0;
  // Only the flag's first character is kept, and repr shows it.
  self->flag = flag[0];
  self->changes = 0;
  return reinterpret_cast<PyObject*>(self);
}

}  // namespace vorn::python
