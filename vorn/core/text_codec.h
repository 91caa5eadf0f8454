// Bytes as text, and back: the hex and printable escapes of the text dump,
// JSON strings and base64. One place for each table, shared by the writers
// of the dump forms and their readers.
#ifndef VORN_CORE_TEXT_CODEC_H
#define VORN_CORE_TEXT_CODEC_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace vorn {

// Value of a hex digit (either case), or -1.
int hex_value(uint8_t c);

// Whether the text dump's print format writes byte c as it is: printable
// ASCII other than the backslash.
inline bool printable_as_is(uint8_t c) { return c >= 0x20 && c < 0x7F && c != '\\'; }

// Appends the n bytes at p to *out: as lower-case hex digit pairs; in the
// print format (printable bytes as they are, a backslash as "\\", others as
// "\HH"); as a JSON string (quotes included) when they are valid UTF-8.
void append_hex(std::string* out, const uint8_t* p, size_t n);
void append_print(std::string* out, const uint8_t* p, size_t n);
void append_json_string(std::string* out, const uint8_t* p, size_t n);
// Standard base64 with padding.
void append_base64(std::string* out, const uint8_t* p, size_t n);

// Whether the n bytes at p are well-formed UTF-8: no overlong forms, no
// surrogates, nothing past U+10FFFF.
bool valid_utf8(const uint8_t* p, size_t n);

// Appends the bytes that the n base64 digits at p spell (standard
// alphabet, with or without padding) to *out: null, or what is wrong.
const char* append_base64_decoded(std::string* out, const uint8_t* p, size_t n);

// Appends the UTF-8 form of code point cp (at most U+10FFFF, no surrogate).
void append_utf8(std::string* out, uint32_t cp);

}  // namespace vorn

#endif  // VORN_CORE_TEXT_CODEC_H
