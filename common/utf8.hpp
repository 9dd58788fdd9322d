// UTF-8 validity, for texts that arrive from outside: arguments, environment
// variables, files.
#pragma once

#include <string_view>

namespace vantrel {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(std::string_view s);

}  // namespace vantrel
