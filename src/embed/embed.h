#pragma once
// Files compiled into the programs (see cmake/EmbedFiles.cmake).
#include <cstddef>
#include <string_view>

namespace qv {
struct EmbeddedFile {
  const char* name;
  std::string_view data;
};
}  // namespace qv
