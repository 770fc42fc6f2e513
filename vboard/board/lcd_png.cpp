#include "board/lcd_png.hpp"

#include <png.h>

#include <cstring>

namespace vboard {

bool write_png(const std::string& path, const std::vector<std::uint32_t>& rgb, unsigned width, unsigned height,
               std::string& error) {
  if (width == 0 || height == 0 || rgb.size() != std::size_t{width} * height) {
    error = "cannot write " + path + ": a " + std::to_string(width) + " x " + std::to_string(height) +
            " picture needs " + std::to_string(std::size_t{width} * height) + " pixels, the buffer has " +
            std::to_string(rgb.size());
    return false;
  }
  std::vector<std::uint8_t> bytes;
  bytes.reserve(rgb.size() * 3);
  for (const std::uint32_t pixel : rgb) {
    bytes.push_back(static_cast<std::uint8_t>(pixel >> 16));
    bytes.push_back(static_cast<std::uint8_t>(pixel >> 8));
    bytes.push_back(static_cast<std::uint8_t>(pixel));
  }
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = width;
  image.height = height;
  image.format = PNG_FORMAT_RGB;
  if (!png_image_write_to_file(&image, path.c_str(), 0, bytes.data(), 0, nullptr)) {
    error = "cannot write " + path + ": " + image.message;
    png_image_free(&image);
    return false;
  }
  return true;
}

}  // namespace vboard
