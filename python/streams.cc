// dump() and load(): the flat dump written to, and read from, a path or a
// Python file object.
#include <cstdio>
#include <cstring>
#include <string>

#include "python/gil_stream.h"

namespace vorn::python {
namespace {

// A Python file object as the library's stream: its write() or read().
class file_object_stream : public gil_stream {
 public:
  explicit file_object_stream(PyObject* file) : file_(file) {}

 protected:
  // write() may take less than it is given (a raw file) or say nothing (a
  // file-like object of its own that returns None: all taken).
  ssize_t write_some(const char* bytes, size_t n) override {
    size_t done = 0;
    while (done < n) {
      PyObject* piece = PyBytes_FromStringAndSize(bytes + done, static_cast<Py_ssize_t>(n - done));
      PyObject* result = piece != nullptr ? PyObject_CallMethod(file_, "write", "O", piece) : nullptr;
      Py_XDECREF(piece);
      if (result == nullptr) return -1;
      const Py_ssize_t taken =
          result == Py_None ? static_cast<Py_ssize_t>(n - done) : PyLong_AsSsize_t(result);
      Py_DECREF(result);
      if (taken < 0 && PyErr_Occurred()) return -1;
      if (taken <= 0 || static_cast<size_t>(taken) > n - done) {
        PyErr_Format(PyExc_OSError, "write() of the file object took %zd of %zu bytes", taken, n - done);
        return -1;
      }
      done += static_cast<size_t>(taken);
    }
    return static_cast<ssize_t>(n);
  }

  ssize_t read_some(char* bytes, size_t n) override {
    PyObject* result = PyObject_CallMethod(file_, "read", "n", static_cast<Py_ssize_t>(n));
    if (result == nullptr) return -1;
    Py_buffer view;
    if (PyObject_GetBuffer(result, &view, PyBUF_SIMPLE) != 0) {
      PyErr_Format(PyExc_TypeError, "read() of the file object gave %.100s, not bytes",
                   Py_TYPE(result)->tp_name);
      Py_DECREF(result);
      return -1;
    }
    ssize_t got = view.len;
    if (static_cast<size_t>(view.len) > n) {
      PyErr_Format(PyExc_OSError, "read() of the file object gave %zd bytes for %zu", view.len, n);
      got = -1;
    } else {
      std::memcpy(bytes, view.buf, static_cast<size_t>(view.len));
    }
    PyBuffer_Release(&view);
    Py_DECREF(result);
    return got;
  }

 private:
  PyObject* file_;
};

bool is_path(PyObject* target) {
  return PyUnicode_Check(target) || PyBytes_Check(target) ||
         PyObject_HasAttrString(target, "__fspath__");
}

// The detail of an export that stopped short of the pairs the file holds.
std::string short_dump(const vorn_dump_info& info) {
  if (info.held < 0 || info.written >= info.held) return "";
  return std::to_string(info.written) + " of " + std::to_string(info.held) + " pairs written";
}

}  // namespace

PyObject* db_dump(PyObject* object, PyObject* target) {
  database* self = as_db(object);
  int result = -1;
  vorn_dump_info info{};
  outcome o;
  if (is_path(target)) {
    PyObject* encoded = nullptr;
    if (!PyUnicode_FSConverter(target, &encoded)) return nullptr;
    const char* path = PyBytes_AS_STRING(encoded);
    const bool called = call(
        self, [&](vorn_db* db) { result = vorn_export(db, path, VORN_OPEN_CREATE, 0666, 0, &info); },
        &o);
    Py_DECREF(encoded);
    if (!called) return nullptr;
  } else if (PyObject_HasAttrString(target, "write")) {
    file_object_stream file(target);
    if (!file.run(self, "w",
                  [&](vorn_db* db, FILE* stream) { result = vorn_export_stream(db, stream, 0, &info); },
                  &o)) {
      return nullptr;
    }
    if (o.code != VORN_OK) result = -1;
  } else {
    PyErr_Format(PyExc_TypeError, "dump() takes a path or a binary file open for writing, not %.100s",
                 Py_TYPE(target)->tp_name);
    return nullptr;
  }
  if (result < 0) return raise_failure(self->filename, o, short_dump(info));
  return PyLong_FromLong(result);
}

namespace {

PyObject* load_from(database* self, PyObject* file, int replace) {
  int64_t result = -1;
  vorn_load_error where{};
  outcome o;
  file_object_stream stream_of_file(file);
  const bool called = stream_of_file.run(
      self, "r",
      [&](vorn_db* db, FILE* stream) {
        result = vorn_load_stream(db, stream, replace ? VORN_REPLACE : VORN_INSERT, &where);
      },
      &o);
  ++self->changes;
  if (!called) return nullptr;
  if (o.code != VORN_OK) result = -1;
  if (result >= 0) return PyLong_FromLongLong(result);
  std::string detail;
  if (where.reason != nullptr) {
    detail = std::string("not a flat dump, ") + where.reason + " at byte " + std::to_string(where.offset);
  } else if (o.code == VORN_E_CANT_REPLACE) {
    detail = "the key of the record at byte " + std::to_string(where.offset) + " is stored already";
  }
  return raise_failure(self->filename, o, detail);
}

}  // namespace

PyObject* db_load(PyObject* object, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"source", "replace", nullptr};
  PyObject* source = nullptr;
  int replace = 0;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|p:load", const_cast<char**>(keywords), &source,
                                   &replace)) {
    return nullptr;
  }
  database* self = as_db(object);
  if (!is_path(source)) {
    if (PyObject_HasAttrString(source, "read")) return load_from(self, source, replace);
    PyErr_Format(PyExc_TypeError, "load() takes a path or a binary file open for reading, not %.100s",
                 Py_TYPE(source)->tp_name);
    return nullptr;
  }
  PyObject* io = PyImport_ImportModule("io");
  PyObject* file = io != nullptr ? PyObject_CallMethod(io, "open", "Os", source, "rb") : nullptr;
  Py_XDECREF(io);
  if (file == nullptr) return nullptr;
  PyObject* result = load_from(self, file, replace);
  // The file is closed either way; the load's own failure comes first.
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  PyObject* closed = PyObject_CallMethod(file, "close", nullptr);
  Py_DECREF(file);
  if (closed == nullptr && result != nullptr) {
    Py_CLEAR(result);
  } else if (closed == nullptr) {
    PyErr_Clear();
  }
  Py_XDECREF(closed);
  if (type != nullptr) PyErr_Restore(type, value, traceback);
  return result;
}

}  // namespace vorn::python
