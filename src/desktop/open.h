#pragma once
// Opening links outside the program.
#include <chrono>
#include <string>
#include <string_view>

#include "apperr/err.h"

namespace qv::desktop {

// Opens a mailto:, tel: or web link with launcher (xdg-open) given the URL as its one argument,
// no shell between. A launcher that ends with a failure within `wait` is the error; one still
// running then counts as opened and is reaped in the background. Any other link: validation
// "only mailto:, tel: and web links can be opened", nothing started.
Status OpenExternal(std::string_view url, const std::string& launcher = "xdg-open",
                    std::chrono::milliseconds wait = std::chrono::seconds(10));

}  // namespace qv::desktop
