#pragma once
// Id lists handed to SQL.
#include <cstdint>
#include <span>
#include <string>

namespace qv::db {

// An id list as the JSON array text "[1,2,3]", bound as one argument and read with
// json_each(?): one statement whatever the number of ids.
std::string IdsJSON(std::span<const int64_t> ids);

}  // namespace qv::db
