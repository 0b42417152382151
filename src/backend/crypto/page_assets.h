// The page folder built into the program (library kelvaro_assets): the sealed page files and
// their key file, under "frontend/dist-encrypted/". The build seals the page with a fresh key
// and embeds the result; the bytes live in the executable's read-only data. Thread-safe.
#pragma once

#include <span>

#include "backend/crypto/file_tree.h"

namespace kelvaro::assets {

inline constexpr const char* kPageFolder = "frontend/dist-encrypted";

// Every embedded file, in path order.
std::span<const crypto::EmbeddedFile> pageFiles();

}  // namespace kelvaro::assets
