// Changing the `fallbacks` of a configuration document in its text, so that
// everything else the user wrote stays byte for byte: comments, blank lines,
// key order, quoting, unknown keys and tables, line ends.
//
// Only the value of `fallbacks` is replaced. Where the client table has none,
// one is added after its last key/value: a `fallbacks = [...]` line under
// `[client]`, a `client.fallbacks = [...]` line after the last top-level
// `client.` key, `, fallbacks = [...]` inside an inline table, or the fifth
// element of the array form. The edited text is read back and must differ
// from the old one in `fallbacks` alone; otherwise nothing is changed.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace vantrel::cli {

// The document `text` with `fallbacks` set to `fallbacks`, in order; nullopt
// when it already holds exactly these texts. Fails when `text` does not read
// as a configuration or cannot be edited without changing more than
// `fallbacks`.
Result<std::optional<std::string>> edit_fallbacks(std::string_view text, std::span<const std::string> fallbacks);

}  // namespace vantrel::cli
