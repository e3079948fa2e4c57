#include "platform/app/png.h"

#include <png.h>

#include <cstring>

namespace tovami::platform::app {

support::Result<RgbaImage> DecodePng(const std::string& bytes, std::int64_t max_pixels) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size()))
    return support::Fail(support::NewError(std::string("png: ") + image.message));
  if (std::int64_t(image.width) * std::int64_t(image.height) > max_pixels) {
    png_image_free(&image);
    return support::Fail(support::NewError("png: image too large"));
  }
  image.format = PNG_FORMAT_RGBA;
  RgbaImage out;
  out.Width = int(image.width);
  out.Height = int(image.height);
  out.Pixels.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, out.Pixels.data(), 0, nullptr)) {
    std::string why = image.message;
    png_image_free(&image);
    return support::Fail(support::NewError("png: " + why));
  }
  return out;
}

support::Result<std::string> EncodePng(const RgbaImage& in) {
  if (in.Width <= 0 || in.Height <= 0 || in.Pixels.size() != std::size_t(in.Width) * std::size_t(in.Height) * 4)
    return support::Fail(support::NewError("png: bad image size"));
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = png_uint_32(in.Width);
  image.height = png_uint_32(in.Height);
  image.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  if (!png_image_write_get_memory_size(image, size, 0, in.Pixels.data(), 0, nullptr))
    return support::Fail(support::NewError(std::string("png: ") + image.message));
  std::string out(size, '\0');
  if (!png_image_write_to_memory(&image, out.data(), &size, 0, in.Pixels.data(), 0, nullptr))
    return support::Fail(support::NewError(std::string("png: ") + image.message));
  out.resize(size);
  return out;
}

}  // namespace tovami::platform::app
