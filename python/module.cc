// The module `vorn`: its functions, its exception and what every part of it
// uses to call the library.
#include <cstdlib>
#include <cstring>

#include "python/binding.h"

namespace vorn::python {

// The module-wide table holding the error class and the struct types. It is filled at import by
// add_module_contents and add_problem_type, and read wherever an exception or a Problem is made.
module_objects objects;

namespace {

// The message of the last fatal error met by a call in this thread.
thread_local std::string fatal_message;

// Codes that stand for a failure of the system, whose errno says why.
bool system_failure(int32_t code) {
  // For these four codes raise_failure appends strerror of the saved errno. For example, E_OPEN
  // with ENOENT gets ": No such file or directory" after the library's text.
  return code == VORN_E_OPEN || code == VORN_E_WRITE || code == VORN_E_SEEK ||
         code == VORN_E_READ;
}

// A non-null pointer for an empty item: the null item names no key.
char empty_bytes[1] = {0};

}  // namespace

// Stores the message in this thread's fatal_message. begin_call clears it, so only a message from
// the current call reaches end_call.
void note_fatal(const char* message) { fatal_message = message; }

// Must precede each library call. It clears the fatal message, vorn_errno and errno, so that
// end_call sees only what this call set.
void begin_call() {
  fatal_message.clear();
  vorn_errno = VORN_OK;
  errno = 0;
}

// swap moves the message out and leaves fatal_message empty for the next call.
outcome end_call() {
  outcome o;
  o.code = vorn_errno;
  o.system_errno = errno;
  o.fatal.swap(fatal_message);
  return o;
}

// The message is the library's text, then either the system reason or the fatal message (never
// both), then detail. The tuple sets the errno and strerror of vorn.error, plus filename when one
// is given. The function always returns nullptr, so callers can return its result directly, and a
// failed Py_BuildValue leaves its own exception.
PyObject* raise_failure(PyObject* filename, const outcome& o, const std::string& detail) {
  std::string text = vorn_strerror(o.code);
  if (system_failure(o.code) && o.system_errno != 0) {
    text += std::string(": ") + std::strerror(o.system_errno);
  } else if (!o.fatal.empty()) {
    text += ": " + o.fatal;
  }
  if (!detail.empty()) text += ": " + detail;
  PyObject* args = filename != nullptr ? Py_BuildValue("(isO)", o.code, text.c_str(), filename)
                                       : Py_BuildValue("(is)", o.code, text.c_str());
  if (args != nullptr) {
    PyErr_SetObject(objects.error, args);
    Py_DECREF(args);
  }
  return nullptr;
}

PyObject* raise_closed() {
  PyErr_SetString(objects.error, "the database is closed");
  return nullptr;
}

// A try without waiting comes first. If the lock is busy and this thread holds it, a nested call
// would wait forever on the non-reentrant lock, so it raises instead.
bool enter(database* self) {
  const unsigned long me = PyThread_get_thread_ident();
  if (PyThread_acquire_lock(self->lock, NOWAIT_LOCK) == 0) {
    // The holder sets `owner` with the GIL held, so reading it here is safe.
    if (self->owner == me) {
      PyErr_SetString(objects.error, "the database is in use by a call of this thread");
      return false;
    }
    // The wait releases the GIL, so the holding thread can take the GIL back, finish its call and
    // release the lock.
    Py_BEGIN_ALLOW_THREADS
    PyThread_acquire_lock(self->lock, WAIT_LOCK);
    Py_END_ALLOW_THREADS
  }
  self->owner = me;
  // The database may have been closed while this thread waited. The lock is released before
  // raising.
  if (self->db == nullptr) {
    leave(self);
    raise_closed();
    return false;
  }
  return true;
}

void leave(database* self) {
  self->owner = 0;
  PyThread_release_lock(self->lock);
}

item_arg::~item_arg() {
  // The view is released only when set() acquired one, so bytes taken from a buffer stay valid as
  // long as this item_arg lives.
  if (has_view_) PyBuffer_Release(&view_);
}

bool item_arg::set(PyObject* object) {
  const char* bytes = nullptr;
  Py_ssize_t size = 0;
  // Only exact bytes is read directly. A bytes subclass goes through the buffer path instead.
  if (PyBytes_CheckExact(object)) {
    bytes = PyBytes_AS_STRING(object);
    size = PyBytes_GET_SIZE(object);
  } else if (PyUnicode_Check(object)) {
    bytes = PyUnicode_AsUTF8AndSize(object, &size);
    if (bytes == nullptr) return false;
  } else if (PyObject_CheckBuffer(object)) {
    if (PyObject_GetBuffer(object, &view_, PyBUF_SIMPLE) != 0) return false;
    has_view_ = true;
    bytes = static_cast<const char*>(view_.buf);
    size = view_.len;
  } else {
    PyErr_Format(PyExc_TypeError, "keys and values are bytes or str, not %.100s",
                 Py_TYPE(object)->tp_name);
    return false;
  }
  // vorn_item sizes are int32_t. For example, an item of 2**31 bytes raises vorn.error with
  // E_ILLEGAL_DATA instead of wrapping around.
  if (size > INT32_MAX) {
    outcome o;
    o.code = VORN_E_ILLEGAL_DATA;
    raise_failure(nullptr, o, "longer than 2**31 - 1 bytes");
    return false;
  }
  // A null pointer, as from an empty buffer, is replaced by empty_bytes, so an empty key is never
  // the null item.
  item_ = {bytes != nullptr ? const_cast<char*>(bytes) : empty_bytes, static_cast<int32_t>(size)};
  return true;
}

bool path_arg(PyObject* path, PyObject** filename, PyObject** encoded) {
  *encoded = nullptr;
  *filename = PyOS_FSPath(path);
  // On success the caller owns both references. On failure both are null and the exception is set.
  if (*filename != nullptr && PyUnicode_FSConverter(*filename, encoded)) return true;
  Py_CLEAR(*filename);
  return false;
}

// Takes ownership of the malloc'd item and frees it whether or not the bytes object was made; a
// nullptr result means the exception is set.
PyObject* take_bytes(vorn_item item) {
  PyObject* bytes = PyBytes_FromStringAndSize(item.bytes, item.size);
  std::free(item.bytes);
  return bytes;
}

namespace {

// Functions taking args and kwargs are stored as PyCFunction, as METH_VARARGS | METH_KEYWORDS
// requires. The casts go through void (*)().
PyMethodDef module_methods[] = {
    {"open", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(open_database)),
     METH_VARARGS | METH_KEYWORDS,
     "open($module, /, path, flag='r', mode=0o666, *, block_size=0, lock=True)\n--\n\n"
     "Open the database file at path (str, bytes or path-like) and return a\n"
     "Database, a mutable mapping of bytes to bytes.\n\n"
     "flag: 'r' reads (the default), 'w' reads and writes an existing file,\n"
     "'c' also creates a missing one, 'n' always makes a new empty database,\n"
     "replacing whatever file is at path. Adding 's' ('ws', 'cs', 'ns') puts\n"
     "every change on stable storage before the call returns.\n"
     "mode: permission bits of a file the open creates (less the umask).\n"
     "block_size: of a new database, a power of two from 512 to 2**28; 0 takes\n"
     "the file system's preferred size.\n"
     "lock: take the file lock (shared for 'r', exclusive otherwise); a file\n"
     "locked by another process raises vorn.error at once, never waits.\n\n"
     "Raises vorn.error with the library's code and message on failure."},
    {"rebuild", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(rebuild_file)),
     METH_VARARGS | METH_KEYWORDS,
     "rebuild($module, /, path, *, salvage=False, lock=True)\n--\n\n"
     "Rewrite the database at path compactly into a new file that replaces it\n"
     "in one step; the original is never written before that step. Returns a\n"
     "dict: pairs, old_size, new_size and replaced (False when the file was\n"
     "sound and the rebuild would not have been smaller: it is kept).\n\n"
     "A file with a damaged pair raises vorn.error (code 18); salvage=True\n"
     "rebuilds it from every pair that can be read, and the dict tells what was\n"
     "lost: unreadable (entries whose pair could not be read) and damage (what\n"
     "was met, by kind). lock=False takes no file lock."},
    {nullptr, nullptr, 0, nullptr}};

// m_size -1: the module keeps its state in the global objects rather than in per-module state.
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "vorn",
    "vorn: a single-file, hash-organised key/value database.\n\n"
    "open() returns a Database, a collections.abc.MutableMapping of bytes to\n"
    "bytes that follows Python's own key/value file modules (dbm): str keys\n"
    "and values are stored as their UTF-8 bytes, keys() returns a list, and\n"
    "shelve.Shelf(vorn.open(path, 'c')) stores any picklable object.\n"
    "Failures raise vorn.error (an OSError whose errno is the library's code,\n"
    "also for a damaged file); an absent key raises KeyError.",
    -1,
    module_methods,
    nullptr,
    nullptr,
    nullptr,
    nullptr};

// The library's error codes, as module constants.
struct named_code {
  const char* name;
  int code;
};
// Exported as int constants, so Python code can compare exc.errno with vorn.E_NOT_FOUND and the
// others.
constexpr named_code codes[] = {
    {"E_NOMEM", VORN_E_NOMEM},
    {"E_BLOCK_SIZE", VORN_E_BLOCK_SIZE},
    {"E_OPEN", VORN_E_OPEN},
    {"E_WRITE", VORN_E_WRITE},
    {"E_SEEK", VORN_E_SEEK},
    {"E_READ", VORN_E_READ},
    {"E_MAGIC", VORN_E_MAGIC},
    {"E_EMPTY", VORN_E_EMPTY},
    {"E_CANT_READ", VORN_E_CANT_READ},
    {"E_CANT_WRITE", VORN_E_CANT_WRITE},
    {"E_READER_DELETE", VORN_E_READER_DELETE},
    {"E_READER_STORE", VORN_E_READER_STORE},
    {"E_NOT_FOUND", VORN_E_NOT_FOUND},
    {"E_CANT_REPLACE", VORN_E_CANT_REPLACE},
    {"E_ILLEGAL_DATA", VORN_E_ILLEGAL_DATA},
    {"E_TOO_LARGE", VORN_E_TOO_LARGE},
    {"E_DIR_TOO_LARGE", VORN_E_DIR_TOO_LARGE},
    {"E_FAILED_HANDLE", VORN_E_FAILED_HANDLE},
    {"E_UNFIT_KEY", VORN_E_UNFIT_KEY},
};

// The error class is made first, because later failures and every raise use objects.error. Any
// false result leaves an exception for PyInit_vorn.
bool add_module_contents(PyObject* module) {
  objects.error = PyErr_NewExceptionWithDoc(
      "vorn.error",
      "A failure of the library: errno is its code (see the E_ constants),\n"
      "strerror its message, filename the database's path. A damaged file\n"
      "raises it too (code E_ILLEGAL_DATA, E_READ or E_SEEK).",
      PyExc_OSError, nullptr);
  if (objects.error == nullptr || PyModule_AddObjectRef(module, "error", objects.error) < 0) {
    return false;
  }
  for (const named_code& c : codes) {
    if (PyModule_AddIntConstant(module, c.name, c.code) < 0) return false;
  }
  return PyModule_AddStringConstant(module, "__version__", VORN_VERSION_STRING) == 0 &&
         PyModule_AddStringConstant(module, "library_version", vorn_version) == 0 &&
         add_database_type(module) && add_iterator_type(module) && add_problem_type(module);
}

}  // namespace
}  // namespace vorn::python

PyMODINIT_FUNC PyInit_vorn() {
  PyObject* module = PyModule_Create(&vorn::python::module_def);
  // When filling the module fails, the module is dropped and nullptr is returned with the
  // exception set, so the import fails.
  if (module != nullptr && !vorn::python::add_module_contents(module)) Py_CLEAR(module);
  return module;
}
