// dump() and load(): the flat dump written to, and read from, a path or a
// Python file object.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "python/gil_stream.h"

namespace vorn::python {
namespace {

// A Python file object as the library's stream: its write() or read().
class file_object_stream : public gil_stream {
 public:
  // Stores the file object without taking a reference, so the caller's reference must outlive the
  // stream, as it does in dump_in_form and load_from, where the stream lives on the stack for one
  // call.
  explicit file_object_stream(PyObject* file) : file_(file) {}

 protected:
  // write() may take less than it is given (a raw file) or say nothing (a
  // file-like object of its own that returns None: all taken).
  ssize_t write_some(const char* bytes, size_t n) override {
    // Counts the bytes already taken, and each pass offers only the rest: a write() that takes 4
    // of 10 bytes leads to a second call with the last 6.
    size_t done = 0;
    while (done < n) {
      PyObject* piece = PyBytes_FromStringAndSize(bytes + done, static_cast<Py_ssize_t>(n - done));
      PyObject* result = piece != nullptr ? PyObject_CallMethod(file_, "write", "O", piece) : nullptr;
      // The bytes object is dropped here on every path, whether write() succeeded or not.
      Py_XDECREF(piece);
      if (result == nullptr) return -1;
      // None counts as every remaining byte taken; any other result must be an int.
      const Py_ssize_t taken =
          result == Py_None ? static_cast<Py_ssize_t>(n - done) : PyLong_AsSsize_t(result);
      Py_DECREF(result);
      // A non-int result, or one too large for Py_ssize_t, makes PyLong_AsSsize_t return -1 with
      // an exception set, which is passed on as it is.
      if (taken < 0 && PyErr_Occurred()) return -1;
      // A count of zero would loop without end, and one above the bytes offered cannot be true, so
      // both end the write with OSError.
      if (taken <= 0 || static_cast<size_t>(taken) > n - done) {
        PyErr_Format(PyExc_OSError, "write() of the file object took %zd of %zu bytes", taken, n - done);
        return -1;
      }
      done += static_cast<size_t>(taken);
    }
    // Reached only once every byte has been taken, so the whole request is reported.
    return static_cast<ssize_t>(n);
  }

  // One call of read(n) with no loop, so the count returned may be short of n; an empty result
  // gives 0.
  ssize_t read_some(char* bytes, size_t n) override {
    PyObject* result = PyObject_CallMethod(file_, "read", "n", static_cast<Py_ssize_t>(n));
    if (result == nullptr) return -1;
    Py_buffer view;
    // Any object with the buffer protocol is accepted, such as bytes, bytearray or memoryview;
    // anything else is a TypeError naming its type.
    if (PyObject_GetBuffer(result, &view, PyBUF_SIMPLE) != 0) {
      PyErr_Format(PyExc_TypeError, "read() of the file object gave %.100s, not bytes",
                   Py_TYPE(result)->tp_name);
      Py_DECREF(result);
      return -1;
    }
    ssize_t got = view.len;
    // More bytes than were asked for would overrun `bytes`, so nothing is copied and the call
    // fails with OSError.
    if (static_cast<size_t>(view.len) > n) {
      PyErr_Format(PyExc_OSError, "read() of the file object gave %zd bytes for %zu", view.len, n);
      got = -1;
    } else {
      std::memcpy(bytes, view.buf, static_cast<size_t>(view.len));
    }
    // The view is released before the result it points into.
    PyBuffer_Release(&view);
    Py_DECREF(result);
    return got;
  }

 private:
  PyObject* file_;
};

// str, bytes and any object with __fspath__ count as paths. Callers test this first, so a
// path-like object that also has write() or read() is still opened as a path.
bool is_path(PyObject* target) {
  return PyUnicode_Check(target) || PyBytes_Check(target) ||
         PyObject_HasAttrString(target, "__fspath__");
}

// The detail of an export that stopped short of the pairs the file holds.
std::string short_dump(const vorn_dump_info& info) {
  // No detail is given when the count held is unknown (negative) or every pair went out; written 7
  // with held 10 gives "7 of 10 pairs written".
  if (info.held < 0 || info.written >= info.held) return "";
  return std::to_string(info.written) + " of " + std::to_string(info.held) + " pairs written";
}

// The number of a form's name (not given: binary); -2 with TypeError or
// ValueError set. None is VORN_FORM_DETECT where `detect` allows it.
int form_number(PyObject* name, bool detect) {
  if (name == nullptr) return VORN_FORM_BINARY;
  // With detect false, None falls through to the str test and is a TypeError.
  if (name == Py_None && detect) return VORN_FORM_DETECT;
  // PyUnicode_AsUTF8 can fail with its own exception set, and the next test keeps that exception
  // instead of setting the TypeError.
  const char* text = PyUnicode_Check(name) ? PyUnicode_AsUTF8(name) : nullptr;
  if (text == nullptr) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "form must be a str");
    return -2;
  }
  // "text" names the same form number as "lmdb".
  static const struct {
    const char* name;
    int form;
  } forms[] = {{"binary", VORN_FORM_BINARY}, {"lmdb", VORN_FORM_LMDB}, {"bdb", VORN_FORM_BDB},
               {"jsonl", VORN_FORM_JSONL},   {"text", VORN_FORM_LMDB}};
  for (const auto& f : forms) {
    // "text" matches only when detect is true, so load() takes it and dump() answers it with
    // ValueError.
    if (std::strcmp(text, f.name) == 0 && (detect || std::strcmp(text, "text") != 0)) return f.form;
  }
  PyErr_Format(PyExc_ValueError, "no form %R: %s", name,
               detect ? "'binary', 'lmdb', 'bdb', 'text', 'jsonl' or None" : "'binary', 'lmdb', 'bdb' or 'jsonl'");
  return -2;
}

// Calls f(file object) with the file `path` opened in `mode` by io.open,
// closing it after; the failure of f comes before that of the close. Null
// with an exception set on failure.
template <class F>
PyObject* with_file(PyObject* path, const char* mode, F&& f) {
  PyObject* io = PyImport_ImportModule("io");
  PyObject* file = io != nullptr ? PyObject_CallMethod(io, "open", "Os", path, mode) : nullptr;
  Py_XDECREF(io);
  // A failed import of io or a failed open returns at once, and f is never called.
  if (file == nullptr) return nullptr;
  PyObject* result = f(file);
  PyObject *type, *value, *traceback;
  // The exception f left, if any, is set aside so that close() runs with none set.
  PyErr_Fetch(&type, &value, &traceback);
  PyObject* closed = PyObject_CallMethod(file, "close", nullptr);
  Py_DECREF(file);
  // If close() fails after f succeeded, f's result is dropped and close()'s exception is the one
  // raised.
  if (closed == nullptr && result != nullptr) {
    Py_CLEAR(result);
  } else if (closed == nullptr) {
    // If both failed, close()'s exception is cleared so that f's, restored below, is the one
    // raised.
    PyErr_Clear();
  }
  Py_XDECREF(closed);
  // type is null when f succeeded, so nothing is restored and a close error, if any, stays set.
  if (type != nullptr) PyErr_Restore(type, value, traceback);
  return result;
}

// Removes the file at `path`, keeping the exception that is set.
void remove_keeping_error(PyObject* path) {
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  PyObject* os = PyImport_ImportModule("os");
  PyObject* removed = os != nullptr ? PyObject_CallMethod(os, "remove", "O", path) : nullptr;
  Py_XDECREF(removed);
  Py_XDECREF(os);
  // A failed import or remove() is dropped, so the caller sees only the exception saved above.
  PyErr_Clear();
  PyErr_Restore(type, value, traceback);
}

PyObject* dump_in_form(database* self, PyObject* file, int form, int flags) {
  int64_t result = -1;
  vorn_form_info info{};
  outcome o;
  file_object_stream stream_of_file(file);
  const bool called = stream_of_file.run(
      self, "w", [&](vorn_db* db, FILE* stream) { result = vorn_dump_form(db, stream, form, flags, &info); }, &o);
  std::string detail;
  // A detail is built only for VORN_E_UNFIT_KEY with a first unfit key recorded. Its bytes are
  // freed on every path after this, even when run() was not called; info starts zeroed, so the
  // free is of null when nothing was recorded.
  if (info.first_unfit.bytes != nullptr && o.code == VORN_E_UNFIT_KEY) {
    detail = std::to_string(info.unfit) + " keys LMDB cannot hold (empty, or longer than 511 bytes), the first " +
             std::to_string(info.first_unfit.size) + " bytes long; leave_out=True leaves them out";
  }
  std::free(info.first_unfit.bytes);
  if (!called) return nullptr;
  // A failed outcome overrides the count, so a nonnegative result with an error code still raises.
  if (o.code != VORN_OK) result = -1;
  if (result < 0) return raise_failure(self->filename, o, detail);
  return PyLong_FromLongLong(result);
}

}  // namespace

PyObject* db_dump(PyObject* object, PyObject* args, PyObject* kwargs) {
  // The empty keyword name makes the target positional-only. The $ makes sort, print and leave_out
  // keyword-only, each taken by its truth value.
  static const char* keywords[] = {"", "form", "sort", "print", "leave_out", nullptr};
  PyObject* target = nullptr;
  PyObject* form_name = nullptr;
  int sort = 0, print = 0, leave_out = 0;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|O$ppp:dump", const_cast<char**>(keywords), &target, &form_name,
                                   &sort, &print, &leave_out)) {
    return nullptr;
  }
  // With detect false, None and "text" are refused here, before anything is opened.
  const int form = form_number(form_name, false);
  if (form < 0) return nullptr;
  database* self = as_db(object);
  const int flags = (sort ? VORN_FORM_SORTED : 0) | (print ? VORN_FORM_PRINT : 0) | (leave_out ? VORN_FORM_LEAVE_OUT : 0);
  // Any flag sends even the binary form through vorn_dump_form: form "binary" with sort=True
  // counts as in_form.
  const bool in_form = form != VORN_FORM_BINARY || flags != 0;
  int result = -1;
  vorn_dump_info info{};
  outcome o;
  // The type is checked before any file is opened, so a wrong type creates nothing.
  if (!is_path(target) && !PyObject_HasAttrString(target, "write")) {
    PyErr_Format(PyExc_TypeError, "dump() takes a path or a binary file open for writing, not %.100s",
                 Py_TYPE(target)->tp_name);
    return nullptr;
  }
  if (in_form && is_path(target)) {
    // A dump that failed leaves no file that could pass for a whole one.
    bool made = false;  // the file is ours: "xb" created it
    // "xb" fails if the path exists, so dump() never writes over or removes a file it did not
    // create.
    PyObject* written = with_file(target, "xb", [&](PyObject* file) {
      // made is set only once io.open has created the file, so a failed open removes nothing.
      made = true;
      return dump_in_form(self, file, form, flags);
    });
    if (written == nullptr && made) remove_keeping_error(target);
    return written;
  }
  if (in_form) return dump_in_form(self, target, form, flags);
  if (is_path(target)) {
    PyObject* encoded = nullptr;
    // PyUnicode_FSConverter encodes str, bytes or a path-like object to bytes. `path` points into
    // `encoded` and is used only before `encoded` is released below.
    if (!PyUnicode_FSConverter(target, &encoded)) return nullptr;
    const char* path = PyBytes_AS_STRING(encoded);
    const bool called = call(
        self, [&](vorn_db* db) { result = vorn_export(db, path, VORN_OPEN_CREATE, 0666, 0, &info); },
        &o);
    Py_DECREF(encoded);
    if (!called) return nullptr;
  } else {
    file_object_stream file(target);
    if (!file.run(self, "w",
                  [&](vorn_db* db, FILE* stream) { result = vorn_export_stream(db, stream, 0, &info); },
                  &o)) {
      return nullptr;
    }
    if (o.code != VORN_OK) result = -1;
  }
  // When an export stopped short, the detail tells how many pairs went out.
  if (result < 0) return raise_failure(self->filename, o, short_dump(info));
  return PyLong_FromLong(result);
}

namespace {

PyObject* load_from(database* self, PyObject* file, int replace, int form) {
  int64_t result = -1;
  int64_t line = 0;
  vorn_load_error where{};
  outcome o;
  file_object_stream stream_of_file(file);
  const bool called = stream_of_file.run(
      self, "r",
      [&](vorn_db* db, FILE* stream) {
        result = vorn_load_stream_form(db, stream, replace ? VORN_REPLACE : VORN_INSERT, form, &where, &line);
      },
      &o);
  // The counter moves before any return, failed or not. An iterator from iter(db) compares it with
  // the value it began with and raises RuntimeError on its next step.
  ++self->changes;
  if (!called) return nullptr;
  if (o.code != VORN_OK) result = -1;
  if (result >= 0) return PyLong_FromLongLong(result);
  std::string detail;
  if (where.reason != nullptr && line > 0) {
    detail = std::string("line ") + std::to_string(line) + ": " + where.reason;
  } else if (where.reason != nullptr) {
    detail = std::string("not a flat dump, ") + where.reason + " at byte " + std::to_string(where.offset);
  } else if (o.code == VORN_E_CANT_REPLACE && line > 0) {
    detail = "the key of the pair at line " + std::to_string(line) + " is stored already";
  } else if (o.code == VORN_E_CANT_REPLACE) {
    detail = "the key of the record at byte " + std::to_string(where.offset) + " is stored already";
  }
  return raise_failure(self->filename, o, detail);
}

}  // namespace

PyObject* db_load(PyObject* object, PyObject* args, PyObject* kwargs) {
  // source comes first and replace second; each of the three can be given by position or by
  // keyword.
  static const char* keywords[] = {"source", "replace", "form", nullptr};
  PyObject* source = nullptr;
  PyObject* form_name = nullptr;
  int replace = 0;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|pO:load", const_cast<char**>(keywords), &source, &replace,
                                   &form_name)) {
    return nullptr;
  }
  // With detect true, None asks for VORN_FORM_DETECT and "text" is accepted.
  const int form = form_number(form_name, true);
  if (form < VORN_FORM_DETECT) return nullptr;  // -2: the exception is set
  database* self = as_db(object);
  // A path-like object is opened as a path even if it also has read().
  if (!is_path(source)) {
    if (PyObject_HasAttrString(source, "read")) return load_from(self, source, replace, form);
    PyErr_Format(PyExc_TypeError, "load() takes a path or a binary file open for reading, not %.100s",
                 Py_TYPE(source)->tp_name);
    return nullptr;
  }
  // The file is opened read-only with "rb"; a load creates no file, so there is nothing to remove
  // on failure.
  return with_file(source, "rb", [&](PyObject* file) { return load_from(self, file, replace, form); });
}

}  // namespace vorn::python
