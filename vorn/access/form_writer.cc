/*
 * Turns key/value pairs into the LMDB, BDB, JSON-lines or binary dump forms, and feeds those pairs
 * from a flat dump's byte stream. form_writer collects its output in out_ and writes it to the
 * stream once it reaches flush_bytes. It expects begin(), then pair() for each entry, then end().
 * flat_to_form first skips the prefix bytes. It then reads records of the shape 4-byte key length,
 * key, 4-byte value length, value. A record lying whole in one piece goes to form_writer::pair in
 * place; a record split across pieces is gathered in pending_ first.
 */
#include "vorn/access/form_writer.h"

#include <cinttypes>
#include <cstring>
#include <new>

#include "vorn/core/dump_format.h"
#include "vorn/core/format.h"
#include "vorn/core/text_codec.h"
#include "vorn/vorn.h"

namespace vorn {
namespace {

// The buffer leaves once it holds this much.
constexpr size_t flush_bytes = size_t{1} << 20;
// LMDB refuses an empty key and one longer than its default largest key.
constexpr int64_t lmdb_largest_key = 511;

const uint8_t* as_bytes(const char* p) { return reinterpret_cast<const uint8_t*>(p); }

}  // namespace

bool form_holds_key(int form, int64_t key_size) {
  return form != VORN_FORM_LMDB || (key_size > 0 && key_size <= lmdb_largest_key);
}

bool form_writer::flush() {
  // out_ is emptied whatever the write returns, so the result is the only sign that the bytes did
  // not reach the stream.
  const bool ok = out_.empty() || std::fwrite(out_.data(), 1, out_.size(), stream_) == out_.size();
  out_.clear();
  return ok;
}

// Writes nothing while the buffer holds fewer than flush_bytes, so small pairs build up into large
// writes.
bool form_writer::flush_if_full() { return out_.size() < flush_bytes || flush(); }

bool form_writer::begin() {
  // The quarter above the threshold leaves room for the pair that carries the buffer past
  // flush_bytes.
  out_.reserve(flush_bytes + flush_bytes / 4);
  switch (form_) {
    case VORN_FORM_BINARY:
      out_.append(dump_banner, dump_banner_bytes).append(vorn_version).append(dump_separator, dump_separator_bytes);
      break;
    case VORN_FORM_LMDB:
    case VORN_FORM_BDB: {
      out_.append("VERSION=3\nformat=").append((flags_ & VORN_FORM_PRINT) != 0 ? "print" : "bytevalue");
      if (form_ == VORN_FORM_BDB) {
        out_.append("\ntype=hash\n");
      } else {
        char line[64];
        // 64 bytes hold the fixed text plus the widest int64 value of 20 characters.
        std::snprintf(line, sizeof line, "\ntype=btree\nmapsize=%" PRId64 "\n", mapsize_);
        out_.append(line);
      }
      out_.append("HEADER=END\n");
      break;
    }
    default:
      break;
  }
  return flush_if_full();
}

void form_writer::item_line(const uint8_t* p, int32_t n) {
  out_.push_back(' ');
  if ((flags_ & VORN_FORM_PRINT) != 0) {
    append_print(&out_, p, static_cast<size_t>(n));
  } else {
    append_hex(&out_, p, static_cast<size_t>(n));
  }
  out_.push_back('\n');
}

void form_writer::json_item(const uint8_t* p, int32_t n) {
  // Bytes that are valid UTF-8 become a JSON string; any other bytes become an object holding
  // their base64.
  if (valid_utf8(p, static_cast<size_t>(n))) {
    append_json_string(&out_, p, static_cast<size_t>(n));
    return;
  }
  out_.append("{\"base64\": \"");
  append_base64(&out_, p, static_cast<size_t>(n));
  out_.append("\"}");
}

bool form_writer::pair(const uint8_t* key, int32_t key_size, const uint8_t* value, int32_t value_size) {
  switch (form_) {
    case VORN_FORM_BINARY: {
      uint8_t length[4];
      put32(length, key_size);
      out_.append(reinterpret_cast<const char*>(length), 4).append(reinterpret_cast<const char*>(key), key_size);
      put32(length, value_size);
      out_.append(reinterpret_cast<const char*>(length), 4).append(reinterpret_cast<const char*>(value), value_size);
      break;
    }
    case VORN_FORM_JSONL:
      out_.append("{\"key\": ");
      json_item(key, key_size);
      out_.append(", \"value\": ");
      json_item(value, value_size);
      out_.append("}\n");
      break;
    default:
      item_line(key, key_size);
      item_line(value, value_size);
  }
  return flush_if_full();
}

bool form_writer::end() {
  // end() flushes whatever is left, even below the threshold.
  if (form_ == VORN_FORM_LMDB || form_ == VORN_FORM_BDB) out_.append("DATA=END\n");
  return flush();
}

size_t flat_to_form::whole_record(const uint8_t* p, size_t n) {
  // For a 3-byte key and a 5-byte value the record is 8 + 3 + 5 = 16 bytes, so n = 15 gives 0.
  if (n < 4) return 0;
  const size_t key_size = static_cast<uint32_t>(get32(p));
  if (n < 8 + key_size) return 0;
  const size_t size = 8 + key_size + static_cast<uint32_t>(get32(p + 4 + key_size));
  return size <= n ? size : 0;
}

// Counts only up to the next length field, so pending_ never takes bytes of the following record.
// With a 3-byte key, 4 bytes held lack 3 more before the value length can be read.
size_t flat_to_form::lacking() const {
  const size_t have = pending_.size();
  const uint8_t* p = as_bytes(pending_.data());
  if (have < 4) return 4 - have;
  const size_t key_size = static_cast<uint32_t>(get32(p));
  if (have < 8 + key_size) return 8 + key_size - have;
  return 8 + key_size + static_cast<uint32_t>(get32(p + 4 + key_size)) - have;
}

bool flat_to_form::emit(const uint8_t* record) {
  const int32_t key_size = get32(record);
  const int32_t value_size = get32(record + 4 + key_size);
  // A key that is left out still counts as a success and is not added to written_.
  if (leave_out_ && !form_holds_key(form_, key_size)) return true;
  ++written_;
  return writer_.pair(record + 4, key_size, record + 8 + key_size, value_size);
}

bool flat_to_form::take(const uint8_t* p, size_t n) {
  try {
    return take_all(p, n);
  } catch (const std::bad_alloc&) {
    out_of_memory_ = true;
    return false;
  }
}

bool flat_to_form::take_all(const uint8_t* p, size_t n) {
  while (n > 0) {
    // The prefix may span several pieces, so skip_ carries the remainder to the next call.
    if (skip_ > 0) {
      const size_t s = std::min(skip_, n);
      skip_ -= s;
      p += s;
      n -= s;
      continue;
    }
    if (pending_.empty()) {
      // Hands over in place every record that lies whole in this piece, with nothing gathered.
      for (size_t size; (size = whole_record(p, n)) != 0; p += size, n -= size) {
        if (!emit(p)) return false;
      }
      if (n == 0) break;
    }
    // The loop comes back here because lacking() grows once a length field becomes readable.
    const size_t s = std::min(lacking(), n);
    pending_.append(reinterpret_cast<const char*>(p), s);
    p += s;
    n -= s;
    if (lacking() == 0) {
      if (!emit(as_bytes(pending_.data()))) return false;
      pending_.clear();
      // Gives back the memory a large gathered record took.
      pending_.shrink_to_fit();
    }
  }
  return true;
}

}  // namespace vorn
