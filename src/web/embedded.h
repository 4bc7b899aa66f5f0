// The generated table of embedded front-end files (see tools/embed_assets.cpp); read only
// through web/assets.h.
#pragma once
#include <cstddef>
#include <cstdint>

namespace web::assets::detail {

struct StoredFile {
  const char* path;
  const unsigned char* stream;  // one brotli stream
  std::size_t stored_size;
  std::size_t plain_size;
};

struct StoredTable {
  const StoredFile* files;
  std::size_t count;
  const int* slots;  // file index per slot, -1 for an empty slot
  std::size_t slot_count;
  std::uint64_t seed;
  const char* script_source;  // "'sha256-...'" of the front end's script
};

extern const StoredTable kTable;

}  // namespace web::assets::detail
