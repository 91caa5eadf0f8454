// A stdio stream served by the module with the GIL held, for the library's
// stream functions (vorn_export_stream, vorn_load_stream), which run without
// it: each read or write of the stream takes the GIL back for its length.
#ifndef VORN_PYTHON_GIL_STREAM_H
#define VORN_PYTHON_GIL_STREAM_H

#include <sys/types.h>

#include <cstdio>

#include "python/binding.h"

namespace vorn::python {

class gil_stream {
 public:
  gil_stream() = default;
  gil_stream(const gil_stream&) = delete;
  gil_stream& operator=(const gil_stream&) = delete;
  virtual ~gil_stream();

  // Runs f(db, stream) on the open database with its lock held and the GIL
  // released, this stream opened with `mode` ("w" or "r") and closed after
  // f (the last buffered bytes are written then). The outcome in *o (a
  // failed close is E_WRITE or E_READ). False with an exception set when the
  // database is closed, the stream cannot be made, or a read or write of the
  // stream raised (that exception; the stream failed from then on).
  template <class F>
  bool run(database* self, const char* mode, F&& f, outcome* o) {
    std::FILE* stream = open(mode);
    if (stream == nullptr) return false;
    if (!enter(self)) {
      std::fclose(stream);
      return false;
    }
    saved_ = PyEval_SaveThread();
    begin_call();
    f(self->db, stream);
    *o = end_call();
    const bool closed = std::fclose(stream) == 0;
    PyEval_RestoreThread(saved_);
    leave(self);
    if (raised()) return false;
    if (!closed && o->code == VORN_OK) o->code = mode[0] == 'w' ? VORN_E_WRITE : VORN_E_READ;
    return true;
  }

 protected:
  // The stream's reads and writes, called with the GIL held: the bytes
  // moved, or -1 with an exception set.
  virtual ssize_t write_some(const char* bytes, size_t n);
  virtual ssize_t read_some(char* bytes, size_t n);

 private:
  std::FILE* open(const char* mode);
  bool raised();
  static ssize_t write_piece(void* cookie, const char* bytes, size_t n);
  static ssize_t read_piece(void* cookie, char* bytes, size_t n);
  template <class F>
  ssize_t with_gil(F&& f);

  PyThreadState* saved_ = nullptr;
  PyObject* exc_type_ = nullptr;
  PyObject* exc_value_ = nullptr;
  PyObject* exc_traceback_ = nullptr;
};

}  // namespace vorn::python

#endif  // VORN_PYTHON_GIL_STREAM_H
