#include "board/lcd_png.hpp"

#include <png.h>

#include <cstring>

#include "board/output_file.hpp"

namespace vboard {

bool encode_png(const std::vector<std::uint32_t>& rgb, unsigned width, unsigned height, std::string& png,
                std::string& error) {
  if (width == 0 || height == 0 || rgb.size() != std::size_t{width} * height) {
    error = "a " + std::to_string(width) + " x " + std::to_string(height) + " picture needs " +
            std::to_string(std::size_t{width} * height) + " pixels, the buffer has " + std::to_string(rgb.size());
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
  // Encoded in memory: libpng's own file writer removes the file when a write fails.
  png_alloc_size_t size = 0;
  if (png_image_write_get_memory_size(image, size, 0, bytes.data(), 0, nullptr)) {
    png.resize(size);
    if (png_image_write_to_memory(&image, png.data(), &size, 0, bytes.data(), 0, nullptr)) {
      png.resize(size);
      return true;
    }
  }
  error = std::string("PNG encoding failed: ") + image.message;
  png_image_free(&image);
  return false;
}

bool write_png(const std::string& path, const std::vector<std::uint32_t>& rgb, unsigned width, unsigned height,
               std::string& error) {
  std::string png;
  if (!encode_png(rgb, width, height, png, error)) {
    error = "cannot write " + path + ": " + error;
    return false;
  }
  OutputFile file;
  if (!file.open(path, error)) return false;
  file.write(png);
  return file.commit(error);
}

}  // namespace vboard
