/*
 * Reads key/value pairs from a text dump or from JSON lines through text_input, which reads the
 * stream into a 1 MiB buffer and tracks the byte offset and the line reached.
 * text_dump_reader::next parses the header on its first call. It then decodes each key line and
 * value line, each of which starts with a space, until DATA=END, after which only empty lines may
 * follow. json_lines_reader::next takes one object per line and decodes its members with string()
 * and item(). Each fault records a static reason and where it lies; the readers pass a null reason
 * when the stream reports a read error.
 */
#include "vorn/update/form_readers.h"

#include <cstring>

#include "vorn/core/error.h"
#include "vorn/core/platform.h"
#include "vorn/core/text_codec.h"

namespace vorn {
namespace {

// Each refill asks fread for this many bytes.
constexpr size_t input_buffer = size_t{1} << 20;
// Header lines of the text dump are short; a longer one is no header.
constexpr size_t longest_header_line = 64 * 1024;
// Neither a key nor a value may pass 2^31 - 1 bytes.
constexpr size_t largest_item = 0x7FFFFFFF;

// Hex digit values, -1 for other bytes: the inner loop of a data line.
struct hex_table {
  // Sized for every byte value, so a lookup needs no range check first.
  int8_t v[256];
  constexpr hex_table() : v() {
    for (int c = 0; c < 256; ++c) v[c] = -1;
    for (int c = '0'; c <= '9'; ++c) v[c] = static_cast<int8_t>(c - '0');
    for (int c = 'a'; c <= 'f'; ++c) v[c] = static_cast<int8_t>(c - 'a' + 10);
    for (int c = 'A'; c <= 'F'; ++c) v[c] = static_cast<int8_t>(c - 'A' + 10);
  }
};
constexpr hex_table hex{};

}  // namespace

text_input::text_input(std::FILE* stream) : stream_(stream) {
  start_ = static_cast<uint8_t*>(platform::alloc(input_buffer));
  if (start_ == nullptr) throw fatal_error{VORN_E_NOMEM};
  p_ = end_ = start_;
}

text_input::~text_input() { platform::release(start_); }

bool text_input::refill() {
  // Adds the size of the buffer about to be overwritten, so offset() stays a position in the whole
  // stream: after the second full refill consumed_ is 1 MiB.
  consumed_ += end_ - start_;
  const size_t got = std::fread(start_, 1, input_buffer, stream_);
  p_ = start_;
  end_ = start_ + got;
  return got > 0;
}

void text_input::plain_string_bytes(std::string* out) {
  const uint8_t* from = p_;
  while (p_ < end_ && *p_ >= 0x20 && *p_ != '"' && *p_ != '\\') ++p_;
  out->append(reinterpret_cast<const char*>(from), static_cast<size_t>(p_ - from));
}

bool text_input::rest_of_line(std::string* out, size_t most) {
  for (int c; (c = get()) != '\n';) {
    // The last line of a file may lack its newline.
    if (c < 0) return !out->empty() && !failed();
    // Checked before appending, so a line of exactly `most` bytes passes and one byte more fails.
    if (out->size() == most) return false;
    out->push_back(static_cast<char>(c));
  }
  return true;
}

const char* text_input::data_line(std::string* out, bool print) {
  for (;;) {
    if (p_ == end_ && !refill()) return "the input ends inside a line";
    if (!print) {
      // The digit pairs up to the line's end (or the buffer's), decoded
      // without a call a byte.
      const void* newline = std::memchr(p_, '\n', static_cast<size_t>(end_ - p_));
      const uint8_t* stop = newline != nullptr ? static_cast<const uint8_t*>(newline) : end_;
      // An odd trailing digit is left to the byte-by-byte path below: 5 digit bytes before the
      // newline give 2 pairs here, and the fifth then meets the low digit check.
      const size_t pairs = static_cast<size_t>(stop - p_) / 2;
      const size_t at = out->size();
      out->resize(at + pairs);
      char* o = out->data() + at;
      size_t done = 0;
      for (; done < pairs; ++done) {
        const int high = hex.v[p_[0]], low = hex.v[p_[1]];
        // A non-digit in either byte ends the fast run with p_ still on that pair, so the path
        // below reports it.
        if ((high | low) < 0) break;
        o[done] = static_cast<char>(high << 4 | low);
        p_ += 2;
      }
      // Shrinks back to the pairs actually decoded.
      out->resize(at + done);
    }
    if (out->size() > largest_item) return "a key or value longer than 2^31 - 1 bytes";
    // The buffer ran out mid-line, so the loop refills at its top and keeps decoding.
    if (p_ == end_) continue;
    const int c = get();
    if (c == '\n') return nullptr;
    if (!print) {
      if (hex.v[c] < 0) return "a byte that is not a hex digit";
      // peek() refills, so a pair split across two reads still decodes.
      const int low = peek();
      if (low == '\n') return "an odd number of hex digits";
      if (low < 0) return "the input ends inside a line";
      get();
      if (hex.v[low] < 0) return "a byte that is not a hex digit";
      out->push_back(static_cast<char>(hex.v[c] << 4 | hex.v[low]));
    } else if (c != '\\') {
      out->push_back(static_cast<char>(c));
    } else {
      const int high = get();
      // "\\" stands for one backslash; anything else after a backslash must be two hex digits.
      if (high == '\\') {
        out->push_back('\\');
        continue;
      }
      const int low = high < 0 ? -1 : get();
      if (high < 0 || low < 0) return "the input ends inside a line";
      if (hex.v[high] < 0 || hex.v[low] < 0) return "a backslash followed by neither a backslash nor two hex digits";
      out->push_back(static_cast<char>(hex.v[high] << 4 | hex.v[low]));
    }
  }
}

// ---- The text dump ----

bool text_dump_reader::whole_line(std::string* line) {
  line->clear();
  // Recorded before reading, so line_fault() points at the start of this line, not at the one
  // after its newline.
  line_starts();
  return in_.rest_of_line(line, longest_header_line);
}

read_result text_dump_reader::header() {
  std::string line;
  // rfind with position 0 tests for a prefix.
  if (!whole_line(&line) || line.rfind("VERSION=", 0) != 0) {
    return line_fault("not a text dump: the first line is not VERSION=3");
  }
  if (line != "VERSION=3") return line_fault("a text dump of a version other than 3");
  for (;;) {
    // fault() rather than line_fault(): the position is where the input ended.
    if (!whole_line(&line)) return fault(in_.failed() ? nullptr : "the input ends inside the header");
    if (line == "HEADER=END") break;
    if (line == "format=print") {
      print_ = true;
    } else if (line == "format=bytevalue") {
      print_ = false;
    } else if (line.rfind("format=", 0) == 0) {
      return line_fault("a format other than bytevalue and print");
    } else if (line == "keys=0") {
      return line_fault("a dump of values without keys (keys=0)");
    } else if (!line.empty() && line[0] == ' ') {
      return line_fault("a data line before HEADER=END");
    }
    // Any other header line (type, mapsize, db_pagesize, database, ...)
    // says something of the source's store that a vorn file has no use for.
  }
  // Keeps header() from running again on later calls.
  in_data_ = true;
  return read_result::pair;
}

read_result text_dump_reader::after_end() {
  std::string line;
  for (;;) {
    // End of input after DATA=END, with no read error, is a clean end.
    if (in_.peek() < 0) return in_.failed() ? fault(nullptr) : read_result::end;
    if (!whole_line(&line)) {
      if (in_.failed()) return fault(nullptr);
      return line.empty() ? read_result::end : line_fault("text after DATA=END");
    }
    // A second VERSION= line begins another database section, which is refused.
    if (line.rfind("VERSION=", 0) == 0) return line_fault("a second database section: load one database at a time");
    if (!line.empty()) return line_fault("text after DATA=END");
  }
}

read_result text_dump_reader::next(std::string* key, std::string* value) {
  if (!in_data_) {
    const read_result r = header();
    if (r != read_result::pair) return r;
  }
  key->clear();
  value->clear();
  // Set before the record's first byte, so a failed store can name this record's line.
  pair_starts();
  if (in_.peek() < 0) return fault(in_.failed() ? nullptr : "the input ends before DATA=END");
  // Data lines begin with a space; any other line must be DATA=END.
  if (in_.peek() != ' ') {
    std::string line;
    if (!whole_line(&line)) return fault(in_.failed() ? nullptr : "the input ends before DATA=END");
    if (line == "DATA=END") return after_end();
    return line_fault("a line that is neither a key or value (starting with a space) nor DATA=END");
  }
  // Drops the key line's leading space.
  in_.get();
  if (const char* why = in_.data_line(key, print_)) return fault(in_.failed() ? nullptr : why);
  // data_line took the key line's newline, so the value line's leading space comes next.
  const int second = in_.get();
  if (second != ' ') {
    if (second < 0 && in_.failed()) return fault(nullptr);
    return fault("a key without its value");
  }
  if (const char* why = in_.data_line(value, print_)) return fault(in_.failed() ? nullptr : why);
  return read_result::pair;
}

// ---- JSON lines ----

void json_lines_reader::skip_blanks() {
  // Newlines are not skipped here, so an object stays on one line; next() skips them only between
  // objects.
  for (int c; (c = in_.peek()) == ' ' || c == '\t' || c == '\r';) in_.get();
}

const char* json_lines_reader::string(std::string* out) {
  out->clear();
  if (in_.get() != '"') return "a key or value that is neither a JSON string nor {\"base64\": \"...\"}";
  for (;;) {
    in_.plain_string_bytes(out);
    const int c = in_.get();
    if (c < 0) return "the input ends inside a string";
    if (c == '"') break;
    if (c < 0x20) return "a control character inside a string (escape it)";
    if (c != '\\') {
      out->push_back(static_cast<char>(c));
      if (out->size() > largest_item) return "a key or value longer than 2^31 - 1 bytes";
      continue;
    }
    const int e = in_.get();
    switch (e) {
      case '"': case '\\': case '/': out->push_back(static_cast<char>(e)); break;
      case 'b': out->push_back('\b'); break;
      case 'f': out->push_back('\f'); break;
      case 'n': out->push_back('\n'); break;
      case 'r': out->push_back('\r'); break;
      case 't': out->push_back('\t'); break;
      case 'u': {
        // Reads four hex digits into one UTF-16 code unit, most significant digit first.
        auto code_unit = [&](uint32_t* unit) {
          *unit = 0;
          for (int i = 0; i < 4; ++i) {
            const int d = hex_value(static_cast<uint8_t>(in_.get()));
            if (d < 0) return false;
            *unit = *unit << 4 | static_cast<uint32_t>(d);
          }
          return true;
        };
        uint32_t cp = 0;
        if (!code_unit(&cp)) return "a \\u escape without four hex digits";
        // A low surrogate may not come first.
        if (cp >= 0xDC00 && cp <= 0xDFFF) return "a \\u escape of a lone surrogate";
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          uint32_t low = 0;
          if (in_.get() != '\\' || in_.get() != 'u' || !code_unit(&low) || low < 0xDC00 || low > 0xDFFF) {
            return "a \\u escape of a lone surrogate";
          }
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        append_utf8(out, cp);
        break;
      }
      default:
        return e < 0 ? "the input ends inside a string" : "a backslash escape JSON does not have";
    }
  }
  // Checked once, after decoding, on the whole result, so raw non-UTF-8 bytes in the input are
  // refused here.
  if (!valid_utf8(reinterpret_cast<const uint8_t*>(out->data()), out->size())) {
    return "a string that is not valid UTF-8 (write such bytes as {\"base64\": \"...\"})";
  }
  return nullptr;
}

const char* json_lines_reader::item(std::string* out) {
  // A plain JSON string is taken as the item's bytes.
  if (in_.peek() == '"') return string(out);
  if (in_.get() != '{') return "a key or value that is neither a JSON string nor {\"base64\": \"...\"}";
  skip_blanks();
  // name_ and base64_text_ are members, so their storage is reused from one item to the next.
  if (const char* why = string(&name_)) return why;
  if (name_ != "base64") return "an object other than {\"base64\": \"...\"} as a key or value";
  skip_blanks();
  if (in_.get() != ':') return "a member name without its colon";
  skip_blanks();
  std::string& text = base64_text_;
  if (const char* why = string(&text)) return why;
  skip_blanks();
  if (in_.get() != '}') return "an object other than {\"base64\": \"...\"} as a key or value";
  out->clear();
  // The decoder's result is returned as is: null when done, else what is wrong.
  return append_base64_decoded(out, reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

read_result json_lines_reader::next(std::string* key, std::string* value) {
  // Skips blank lines and whitespace between objects; the end of input here ends the load.
  for (int c; (c = in_.peek()) == ' ' || c == '\t' || c == '\r' || c == '\n';) in_.get();
  if (in_.peek() < 0) return in_.failed() ? fault(nullptr) : read_result::end;
  pair_starts();
  if (in_.get() != '{') return fault("a line that is not a JSON object");
  bool have_key = false, have_value = false;
  for (bool first = true;; first = false) {
    skip_blanks();
    // An empty object is let through so that the check for "key" below reports it.
    if (first && in_.peek() == '}') break;
    std::string name;
    if (const char* why = string(&name)) return fault(in_.failed() ? nullptr : why);
    const bool is_key = name == "key";
    if (!is_key && name != "value") return fault("a member other than \"key\" and \"value\"");
    // Each of "key" and "value" may appear at most once per object.
    if ((is_key && have_key) || (!is_key && have_value)) return fault("a member given twice");
    (is_key ? have_key : have_value) = true;
    skip_blanks();
    if (in_.get() != ':') return fault("a member name without its colon");
    skip_blanks();
    // The member's item is decoded straight into the caller's key or value.
    if (const char* why = item(is_key ? key : value)) return fault(in_.failed() ? nullptr : why);
    skip_blanks();
    const int c = in_.get();
    if (c == '}') break;
    if (c != ',') return fault(c < 0 ? "the input ends inside an object" : "a member followed by neither ',' nor '}'");
  }
  if (!have_key) return fault("an object without \"key\"");
  if (!have_value) return fault("an object without \"value\"");
  skip_blanks();
  const int end = in_.peek();
  // After the object, only blanks and then a newline or the end of input may follow; the newline
  // is left for the next call to skip.
  if (end >= 0 && end != '\n') return fault("more after the object on its line");
  return read_result::pair;
}

}  // namespace vorn
