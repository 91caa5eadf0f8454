// The fixed texts of the flat dump, shared by the exporter and the loader.
#ifndef VORN_CORE_DUMP_FORMAT_H
#define VORN_CORE_DUMP_FORMAT_H

#include <cstddef>

namespace vorn {

// The 55 bytes every dump starts with; no terminating zero is written.
constexpr char dump_banner[] = "!\r\n! VORN FLAT FILE DUMP -- THIS IS NOT A TEXT FILE\r\n! ";
constexpr size_t dump_banner_bytes = sizeof dump_banner - 1;
// Ends the version text that follows the banner.
constexpr char dump_separator[] = "\r\n!\r\n";
constexpr size_t dump_separator_bytes = sizeof dump_separator - 1;

}  // namespace vorn

#endif  // VORN_CORE_DUMP_FORMAT_H
