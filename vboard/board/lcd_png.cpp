/*
 * Packs a picture's 32-bit pixels into RGB bytes, has libpng encode them in memory, and hands the
 * finished bytes to OutputFile. Encoding comes before the file is opened, so a picture that cannot
 * be encoded never touches the target.
 */
#include "board/lcd_png.hpp"

#include <png.h>

#include <cstring>

#include "board/output_file.hpp"

namespace vboard {

bool encode_png(const Picture& picture, std::string& png, std::string& error) {
  if (!picture.well_formed()) {
    error = "a " + std::to_string(picture.width) + " x " + std::to_string(picture.height) + " picture needs " +
            std::to_string(std::size_t{picture.width} * picture.height) + " pixels, the buffer has " +
            std::to_string(picture.rgb.size());
    return false;
  }
  std::vector<std::uint8_t> bytes;
  bytes.reserve(picture.rgb.size() * 3);
  // The top byte of the word is dropped: 0x00123456 becomes 12, 34, 56.
  for (const std::uint32_t pixel : picture.rgb) {
    bytes.push_back(static_cast<std::uint8_t>(pixel >> 16));
    bytes.push_back(static_cast<std::uint8_t>(pixel >> 8));
    bytes.push_back(static_cast<std::uint8_t>(pixel));
  }
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = picture.width;
  image.height = picture.height;
  image.format = PNG_FORMAT_RGB;
  // Encoded in memory: libpng's own file writer removes the file when a write fails.
  png_alloc_size_t size = 0;
  // The first call only measures. The second reports the bytes it really wrote, and the string is
  // cut to that. A row stride of 0 means rows packed without gaps, as the loop above leaves them.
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

bool write_png(const std::string& path, const Picture& picture, std::string& error) {
  std::string png;
  if (!encode_png(picture, png, error)) {
    error = "cannot write " + path + ": " + error;
    return false;
  }
  OutputFile file;
  // The message from open() already names the path, so no prefix is added here.
  if (!file.open(path, error)) return false;
  file.write(png);
  return file.commit(error);
}

}  // namespace vboard
