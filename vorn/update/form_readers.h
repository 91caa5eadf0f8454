// The readers of the text dump and of JSON lines (vorn_load_stream_form):
// each hands over one pair at a time, or says where the input is wrong.
#ifndef VORN_UPDATE_FORM_READERS_H
#define VORN_UPDATE_FORM_READERS_H

#include <cstdint>
#include <cstdio>
#include <string>

namespace vorn {

// The input through a buffer of its own, with the byte offset and the line
// it has reached.
class text_input {
 public:
  explicit text_input(std::FILE* stream);
  ~text_input();
  text_input(const text_input&) = delete;
  text_input& operator=(const text_input&) = delete;

  // The next byte, or -1 at the end of the input (or when reading fails:
  // failed() tells).
  int peek() { return p_ < end_ || refill() ? *p_ : -1; }
  int get() {
    if (p_ == end_ && !refill()) return -1;
    const uint8_t c = *p_++;
    if (c == '\n') {
      ++line_;
      line_start_ = offset();
    }
    return c;
  }
  bool failed() const { return std::ferror(stream_) != 0; }
  int64_t offset() const { return consumed_ + (p_ - start_); }
  int64_t line() const { return line_; }
  int64_t line_start() const { return line_start_; }

  // Appends the bytes from here up to the end of the line (the newline is
  // taken, not appended; the input's end ends a last line that has bytes).
  // False when the input ends before any byte, reading fails, or the line
  // passes `most` bytes.
  bool rest_of_line(std::string* out, size_t most);
  // Appends the bytes from here that a JSON string holds as they are (none
  // of '"', '\\' and the control characters), as far as the buffer reaches.
  void plain_string_bytes(std::string* out);
  // Decodes the rest of a data line of the text dump into *out: hex digit
  // pairs, or (print) bytes as they are with "\\" and "\HH". Null when done,
  // else what is wrong.
  const char* data_line(std::string* out, bool print);

 private:
  bool refill();

  std::FILE* stream_;
  uint8_t* start_;
  const uint8_t* p_;
  const uint8_t* end_;
  int64_t consumed_ = 0;  // bytes before start_
  int64_t line_ = 1;
  int64_t line_start_ = 0;
};

// What a reader found: a pair, the end, or a fault at the current line.
enum class read_result { pair, end, fault };

class pair_reader {
 public:
  explicit pair_reader(text_input& in) : in_(in) {}
  virtual ~pair_reader() = default;
  // Reads the next pair into *key and *value. At a fault, reason() says what
  // is wrong (a static text).
  virtual read_result next(std::string* key, std::string* value) = 0;
  const char* reason() const { return reason_; }
  // The line, and its first byte, where the last pair read starts, and
  // where the fault lies.
  int64_t pair_line() const { return pair_line_; }
  int64_t pair_offset() const { return pair_offset_; }
  int64_t fault_line() const { return fault_line_; }
  int64_t fault_offset() const { return fault_offset_; }

 protected:
  void pair_starts() {
    pair_line_ = in_.line();
    pair_offset_ = in_.line_start();
  }
  void line_starts() {
    line_ = in_.line();
    line_offset_ = in_.line_start();
  }
  // A fault on the line being read.
  read_result fault(const char* why) { return fault_on(why, in_.line(), in_.line_start()); }
  // A fault in the whole line read last (its newline taken).
  read_result line_fault(const char* why) { return fault_on(why, line_, line_offset_); }
  read_result fault_on(const char* why, int64_t line, int64_t offset) {
    reason_ = why;
    fault_line_ = line;
    fault_offset_ = offset;
    return read_result::fault;
  }

  text_input& in_;

 private:
  const char* reason_ = nullptr;
  int64_t pair_line_ = 0, pair_offset_ = 0;
  int64_t line_ = 0, line_offset_ = 0;
  int64_t fault_line_ = 0, fault_offset_ = 0;
};

// The text dump as mdb_dump and db_dump write it (bytevalue and print).
class text_dump_reader : public pair_reader {
 public:
  explicit text_dump_reader(text_input& in) : pair_reader(in) {}
  read_result next(std::string* key, std::string* value) override;

 private:
  read_result header();
  read_result after_end();
  // Reads a whole line into *line; false at the end of the input or past
  // the longest header line.
  bool whole_line(std::string* line);
  bool in_data_ = false;
  bool print_ = false;
};

// One JSON object a line: {"key": K, "value": V}, each a JSON string or
// {"base64": "..."}.
class json_lines_reader : public pair_reader {
 public:
  explicit json_lines_reader(text_input& in) : pair_reader(in) {}
  read_result next(std::string* key, std::string* value) override;

 private:
  void skip_blanks();
  // Null when done, else what is wrong.
  const char* string(std::string* out);
  const char* item(std::string* out);
  std::string name_;
  std::string base64_text_;
};

}  // namespace vorn

#endif  // VORN_UPDATE_FORM_READERS_H
