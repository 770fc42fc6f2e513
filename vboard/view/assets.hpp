// The page's own files (page/ and the terminal from the npm registry), built into the program:
// the only files the view serves.
#pragma once
#include <span>

#include "view/server.hpp"

namespace vboard::view {

std::span<const Asset> page_assets();

}  // namespace vboard::view
