/*
 * Converts bytes to and from text: hex pairs, the dump's print escapes, JSON strings, base64, and
 * the checking and encoding of UTF-8. Each writer appends to a std::string. Hex and base64 size
 * their output up front through grow_by and fill it through a raw pointer, while the escaping
 * writers append piece by piece because their length depends on the bytes. Decoding base64 uses a
 * table built at compile time from the same digit string the encoder uses.
 */
#include "vorn/core/text_codec.h"

#include <cstring>

namespace vorn {
namespace {

constexpr char hex_digits[] = "0123456789abcdef";
constexpr char base64_digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Appends n bytes to *out through a raw pointer: the writers' inner loops
// run over the whole item without a bounds check a byte.
char* grow_by(std::string* out, size_t n) {
  // The returned pointer is valid only until *out changes again; the resize zero-fills the room,
  // which the caller then overwrites.
  const size_t at = out->size();
  out->resize(at + n);
  return out->data() + at;
}

}  // namespace

int hex_value(uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Produces 2n characters, high nibble first: 0xA7 becomes "a7".
void append_hex(std::string* out, const uint8_t* p, size_t n) {
  char* o = grow_by(out, 2 * n);
  for (size_t i = 0; i < n; ++i) {
    *o++ = hex_digits[p[i] >> 4];
    *o++ = hex_digits[p[i] & 15];
  }
}

// A newline (0x0A) becomes "\0a", a backslash "\\", and 'A' stays 'A'.
void append_print(std::string* out, const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    const uint8_t c = p[i];
    if (printable_as_is(c)) {
      out->push_back(static_cast<char>(c));
    } else if (c == '\\') {
      out->append("\\\\");
    } else {
      const char e[3] = {'\\', hex_digits[c >> 4], hex_digits[c & 15]};
      out->append(e, 3);
    }
  }
}

void append_json_string(std::string* out, const uint8_t* p, size_t n) {
  out->push_back('"');
  // Runs of bytes that need no escape are appended in one call when an escape or the end is
  // reached.
  size_t plain = 0;  // start of the bytes not yet appended
  for (size_t i = 0; i < n; ++i) {
    const uint8_t c = p[i];
    // Bytes from 0x80 up pass unchanged, so valid UTF-8 comes out as it went in.
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out->append(reinterpret_cast<const char*>(p + plain), i - plain);
    plain = i + 1;
    switch (c) {
      case '"': out->append("\\\""); break;
      case '\\': out->append("\\\\"); break;
      case '\n': out->append("\\n"); break;
      case '\t': out->append("\\t"); break;
      case '\r': out->append("\\r"); break;
      default: {
        const char e[6] = {'\\', 'u', '0', '0', hex_digits[c >> 4], hex_digits[c & 15]};
        out->append(e, 6);
      }
    }
  }
  out->append(reinterpret_cast<const char*>(p + plain), n - plain);
  out->push_back('"');
}

void append_base64(std::string* out, const uint8_t* p, size_t n) {
  // Four characters for each three bytes, rounded up: n = 4 gives 8.
  char* o = grow_by(out, (n + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    const uint32_t v = static_cast<uint32_t>(p[i]) << 16 | static_cast<uint32_t>(p[i + 1]) << 8 | p[i + 2];
    *o++ = base64_digits[v >> 18];
    *o++ = base64_digits[(v >> 12) & 63];
    *o++ = base64_digits[(v >> 6) & 63];
    *o++ = base64_digits[v & 63];
  }
  // One byte left gives two digits and "=="; two bytes left give three digits and "=".
  if (i < n) {
    const uint32_t v = static_cast<uint32_t>(p[i]) << 16 | (i + 1 < n ? static_cast<uint32_t>(p[i + 1]) << 8 : 0);
    *o++ = base64_digits[v >> 18];
    *o++ = base64_digits[(v >> 12) & 63];
    *o++ = i + 1 < n ? base64_digits[(v >> 6) & 63] : '=';
    *o++ = '=';
  }
}

bool valid_utf8(const uint8_t* p, size_t n) {
  size_t i = 0;
  while (i < n) {
    // Eight ASCII bytes at a time: most keys and values are plain text.
    if (i + 8 <= n) {
      uint64_t word;
      std::memcpy(&word, p + i, 8);
      // No byte in the word has its top bit set.
      if ((word & 0x8080808080808080ull) == 0) {
        i += 8;
        continue;
      }
    }
    const uint8_t c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t more;
    uint8_t low = 0x80, high = 0xBF;  // the range of the second byte
    // 0xC0 and 0xC1 are left out because they could only begin overlong forms, and leads above
    // 0xF4 would go past U+10FFFF.
    if (c >= 0xC2 && c <= 0xDF) {
      more = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      more = 2;
      if (c == 0xE0) low = 0xA0;   // no overlong form
      if (c == 0xED) high = 0x9F;  // no surrogate
    } else if (c >= 0xF0 && c <= 0xF4) {
      more = 3;
      if (c == 0xF0) low = 0x90;   // no overlong form
      if (c == 0xF4) high = 0x8F;  // nothing past U+10FFFF
    } else {
      return false;
    }
    // Fewer than `more` bytes follow the lead byte.
    if (n - i <= more) return false;
    if (p[i + 1] < low || p[i + 1] > high) return false;
    for (size_t k = 2; k <= more; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
    }
    i += more + 1;
  }
  return true;
}

namespace {

// Values of the base64 digits, -1 for other bytes.
struct base64_table {
  int8_t v[256];
  constexpr base64_table() : v() {
    for (int c = 0; c < 256; ++c) v[c] = -1;
    for (int i = 0; i < 64; ++i) v[static_cast<uint8_t>(base64_digits[i])] = static_cast<int8_t>(i);
  }
};
constexpr base64_table base64{};

}  // namespace

const char* append_base64_decoded(std::string* out, const uint8_t* p, size_t n) {
  size_t digits = n;
  while (digits > 0 && p[digits - 1] == '=' && n - digits < 2) --digits;
  // A count of digits that leaves 1 modulo 4 spells no whole byte, and padding is allowed only
  // when the whole text is a multiple of 4. "QQ==" and "QQ" pass; "QQ=" is refused.
  if (digits % 4 == 1 || (digits < n && n % 4 != 0)) return "base64 text of a length no bytes have";
  // Three bytes per full group, plus one byte per leftover digit after the first: 2 digits give 1
  // byte, 3 give 2.
  char* o = grow_by(out, digits / 4 * 3 + (digits % 4 == 0 ? 0 : digits % 4 - 1));
  size_t i = 0;
  for (; i + 4 <= digits; i += 4) {
    const int a = base64.v[p[i]], b = base64.v[p[i + 1]], c = base64.v[p[i + 2]], d = base64.v[p[i + 3]];
    // The OR is negative exactly when some value is -1.
    if ((a | b | c | d) < 0) return "a byte that is not a base64 digit";
    const uint32_t v = static_cast<uint32_t>(a) << 18 | static_cast<uint32_t>(b) << 12 |
                       static_cast<uint32_t>(c) << 6 | static_cast<uint32_t>(d);
    *o++ = static_cast<char>(v >> 16);
    *o++ = static_cast<char>(v >> 8);
    *o++ = static_cast<char>(v);
  }
  uint32_t v = 0;
  const size_t left = digits - i;
  for (size_t k = 0; k < left; ++k) {
    const int d = base64.v[p[i + k]];
    if (d < 0) return "a byte that is not a base64 digit";
    v = v << 6 | static_cast<uint32_t>(d);
  }
  // Two digits hold 12 bits, and the top 8 form the byte. Three digits hold 18 bits, giving two
  // bytes with the low 2 bits dropped.
  if (left == 2) *o++ = static_cast<char>(v >> 4);
  if (left == 3) {
    *o++ = static_cast<char>(v >> 10);
    *o++ = static_cast<char>(v >> 2);
  }
  return nullptr;
}

// U+00E9 becomes C3 A9 and U+20AC becomes E2 82 AC.
void append_utf8(std::string* out, uint32_t cp) {
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xC0 | cp >> 6));
    out->push_back(static_cast<char>(0x80 | (cp & 63)));
  } else if (cp < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | cp >> 12));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 63)));
    out->push_back(static_cast<char>(0x80 | (cp & 63)));
  } else {
    out->push_back(static_cast<char>(0xF0 | cp >> 18));
    out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 63)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 63)));
    out->push_back(static_cast<char>(0x80 | (cp & 63)));
  }
}

}  // namespace vorn
