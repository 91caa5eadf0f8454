// The writers of the dump forms other than the flat one (vorn_dump_form):
// a header, one entry a pair, an ending, gathered in a buffer that leaves in
// large writes.
#ifndef VORN_ACCESS_FORM_WRITER_H
#define VORN_ACCESS_FORM_WRITER_H

#include <cstdint>
#include <cstdio>
#include <string>

#include "vorn/access/dump_run.h"

namespace vorn {

class form_writer {
 public:
  // `lmdb_mapsize`: the map size the LMDB form's header asks for.
  form_writer(std::FILE* stream, int form, int flags, int64_t lmdb_mapsize)
      : stream_(stream), form_(form), flags_(flags), mapsize_(lmdb_mapsize) {}
  form_writer(const form_writer&) = delete;
  form_writer& operator=(const form_writer&) = delete;

  // Each returns false when the stream does not take the bytes.
  bool begin();
  bool pair(const uint8_t* key, int32_t key_size, const uint8_t* value, int32_t value_size);
  bool end();

 private:
  bool flush_if_full();
  bool flush();
  void item_line(const uint8_t* p, int32_t n);
  void json_item(const uint8_t* p, int32_t n);

  std::FILE* stream_;
  int form_;
  int flags_;
  int64_t mapsize_;
  std::string out_;
};

// Whether the target of `form` can hold `key_size` bytes as a key.
bool form_holds_key(int form, int64_t key_size);

// The flat dump's bytes as an export writes them, handed to a form_writer
// pair by pair: the banner and version text are read past; a record that
// lies whole in one piece is handed over in place, others are gathered.
// Keys the form's target cannot hold are left out when `leave_out`.
class flat_to_form : public byte_sink {
 public:
  flat_to_form(form_writer& writer, int form, bool leave_out, size_t prefix_bytes)
      : writer_(writer), form_(form), leave_out_(leave_out), skip_(prefix_bytes) {}
  // May run on the export's writing thread: never throws; memory running
  // short fails it as a write does, and out_of_memory() tells.
  bool take(const uint8_t* bytes, size_t n) override;
  int64_t written() const { return written_; }
  bool out_of_memory() const { return out_of_memory_; }

 private:
  // Bytes of the record at p, or 0 when the n bytes there do not hold it.
  static size_t whole_record(const uint8_t* p, size_t n);
  // Bytes the gathered record still lacks (up to its next length field).
  size_t lacking() const;
  bool emit(const uint8_t* record);
  bool take_all(const uint8_t* bytes, size_t n);

  form_writer& writer_;
  int form_;
  bool leave_out_;
  size_t skip_;
  std::string pending_;
  int64_t written_ = 0;
  bool out_of_memory_ = false;
};

}  // namespace vorn

#endif  // VORN_ACCESS_FORM_WRITER_H
