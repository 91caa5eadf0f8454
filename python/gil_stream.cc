/*
 * Implements a stdio stream made with fopencookie whose read and write callbacks take the GIL
 * back, so library stream functions running without the GIL can feed Python code. run() stores the
 * released thread state in saved_. Each piece callback restores that state, calls the virtual
 * read_some or write_some, and saves the state again. The first exception is fetched into the exc_
 * fields, and every later piece then fails at once with -1. raised() puts the exception back once
 * run() holds the GIL again.
 */
#include "python/gil_stream.h"

namespace vorn::python {
namespace {

// The stream's buffer: reads and writes reach the module in pieces this
// large (or larger, where the library writes more at once).
constexpr size_t piece_bytes = 1 << 18;

}  // namespace

gil_stream::~gil_stream() {
  Py_XDECREF(exc_type_);
  Py_XDECREF(exc_value_);
  Py_XDECREF(exc_traceback_);
}

ssize_t gil_stream::write_some(const char*, size_t) {
  PyErr_SetString(PyExc_OSError, "the stream is not open for writing");
  return -1;
}

ssize_t gil_stream::read_some(char*, size_t) {
  PyErr_SetString(PyExc_OSError, "the stream is not open for reading");
  return -1;
}

std::FILE* gil_stream::open(const char* mode) {
  const cookie_io_functions_t functions = {read_piece, write_piece, nullptr, nullptr};
  std::FILE* stream = fopencookie(this, mode, functions);
  // A failed fopencookie or a failed setvbuf is reported as running out of memory. A stream that
  // was made is closed first, so nothing leaks.
  if (stream == nullptr || setvbuf(stream, nullptr, _IOFBF, piece_bytes) != 0) {
    if (stream != nullptr) std::fclose(stream);
    PyErr_NoMemory();
    return nullptr;
  }
  return stream;
}

bool gil_stream::raised() {
  if (exc_type_ == nullptr) return false;
  PyErr_Restore(exc_type_, exc_value_, exc_traceback_);
  exc_type_ = exc_value_ = exc_traceback_ = nullptr;
  return true;
}

template <class F>
ssize_t gil_stream::with_gil(F&& f) {
  // Once a piece has raised, every later piece fails without taking the GIL, so the first
  // exception is the one that raised() restores.
  if (exc_type_ != nullptr) return -1;
  PyEval_RestoreThread(saved_);
  const ssize_t result = f();
  if (result < 0) PyErr_Fetch(&exc_type_, &exc_value_, &exc_traceback_);
  saved_ = PyEval_SaveThread();
  return result;
}

ssize_t gil_stream::write_piece(void* cookie, const char* bytes, size_t n) {
  auto* s = static_cast<gil_stream*>(cookie);
  return s->with_gil([&] { return s->write_some(bytes, n); });
}

ssize_t gil_stream::read_piece(void* cookie, char* bytes, size_t n) {
  auto* s = static_cast<gil_stream*>(cookie);
  return s->with_gil([&] { return s->read_some(bytes, n); });
}

}  // namespace vorn::python
