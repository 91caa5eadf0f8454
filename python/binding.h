// The Python module `vorn` over the C library: what its parts share. Every
// call into the library that touches the file runs with the GIL released
// and the database's own lock held (the library allows one thread in a
// handle at a time).
#ifndef VORN_PYTHON_BINDING_H
#define VORN_PYTHON_BINDING_H

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cerrno>
#include <cstdint>
#include <new>
#include <string>

#include "vorn/vorn.h"

namespace vorn::python {

// The module's exception and classes, made once when it is imported.
struct module_objects {
  PyObject* error = nullptr;             // vorn.error, a subclass of OSError
  PyTypeObject* database = nullptr;      // vorn.Database: the C type and MutableMapping
  PyTypeObject* key_iterator = nullptr;  // what iter(db) returns
  PyTypeObject* problem = nullptr;       // vorn.Problem, the entries of check()'s list
};
extern module_objects objects;

// An open database (the C part of vorn.Database).
struct database {
  PyObject_HEAD
  vorn_db* db;              // nullptr once closed
  PyObject* filename;       // the path as given, for messages
  PyThread_type_lock lock;  // held around every call into the library
  unsigned long owner;      // the thread that holds `lock`
  char flag;                // 'r', 'w', 'c' or 'n'
  uint64_t changes;         // stores, deletes and loads so far: they end the
                            // iterations begun before them
};

inline database* as_db(PyObject* object) { return reinterpret_cast<database*>(object); }

// What a library call left behind: vorn_errno, the system's errno and the
// message of a fatal error it met (empty when none), all taken right after it.
struct outcome {
  int32_t code = 0;
  int system_errno = 0;
  std::string fatal;
};

// The on_fatal callback of every handle: keeps the message for the
// exception instead of writing it to standard error.
void note_fatal(const char* message);

// Runs before and after a library call in the calling thread, the GIL released.
void begin_call();
outcome end_call();

// Sets vorn.error(code, text, filename): the library's code and message, with
// the system's reason or the fatal error's message where there is one, and
// `detail` after it when given. Returns nullptr.
PyObject* raise_failure(PyObject* filename, const outcome& o, const std::string& detail = "");
// vorn.error for a database that is closed. Returns nullptr.
PyObject* raise_closed();

// Takes the database's lock, waiting with the GIL released when another
// thread holds it. False, with vorn.error set, when the database is closed or
// the calling thread is inside a call on it already (a file object of dump or
// load that uses the database).
bool enter(database* self);
void leave(database* self);

// Calls f(db) on the open database with its lock held and the GIL released;
// fills *o (memory that runs out in f is code 1). False, with vorn.error set,
// when the database is closed.
template <class F>
bool call(database* self, F&& f, outcome* o) {
  if (!enter(self)) return false;
  Py_BEGIN_ALLOW_THREADS
  begin_call();
  try {
    f(self->db);
  } catch (const std::bad_alloc&) {
    vorn_errno = VORN_E_NOMEM;
  }
  *o = end_call();
  Py_END_ALLOW_THREADS
  leave(self);
  return true;
}

// A key or value as the library takes it: the bytes of a bytes-like object,
// or the UTF-8 encoding of a str. Holds the object's buffer while it lives.
class item_arg {
 public:
  item_arg() = default;
  item_arg(const item_arg&) = delete;
  item_arg& operator=(const item_arg&) = delete;
  ~item_arg();
  // False with TypeError (another type) or vorn.error (longer than a
  // record can be) set.
  bool set(PyObject* object);
  vorn_item item() const { return item_; }

 private:
  Py_buffer view_{};
  bool has_view_ = false;
  vorn_item item_{};
};

// A path given as str, bytes or a path-like object: *filename is
// os.fspath(path), for messages, and *encoded its bytes for the library (both
// new references). False with an exception set.
bool path_arg(PyObject* path, PyObject** filename, PyObject** encoded);

// A bytes object with the bytes of an item the library returned; the item is
// freed either way. nullptr with MemoryError set.
PyObject* take_bytes(vorn_item item);

// Parts of the module, each defined in the file of its name.
bool add_database_type(PyObject* module);   // database.cc
bool add_iterator_type(PyObject* module);   // traversal.cc
bool add_problem_type(PyObject* module);    // figures.cc
PyObject* open_database(PyObject* module, PyObject* args, PyObject* kwargs);  // database.cc

// Methods of vorn.Database defined outside database.cc.
PyObject* db_iter(PyObject* self);                                       // traversal.cc
PyObject* db_keys(PyObject* self, PyObject*);                            // traversal.cc
PyObject* db_values(PyObject* self, PyObject*);                          // traversal.cc
PyObject* db_items(PyObject* self, PyObject*);                           // traversal.cc
PyObject* db_clear(PyObject* self, PyObject*);                           // traversal.cc
PyObject* db_dump(PyObject* self, PyObject* args, PyObject* kwargs);     // streams.cc
PyObject* db_load(PyObject* self, PyObject* args, PyObject* kwargs);     // streams.cc
PyObject* db_check(PyObject* self, PyObject*);                           // figures.cc
PyObject* db_stat(PyObject* self, PyObject*);                            // figures.cc
Py_ssize_t db_length(PyObject* self);                                    // figures.cc
PyObject* rebuild_file(PyObject* module, PyObject* args, PyObject* kwargs);  // figures.cc

}  // namespace vorn::python

#endif  // VORN_PYTHON_BINDING_H
