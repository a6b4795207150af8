// PNG screenshots of a surface (8-bit RGB), through libpng.
#include <png.h>

#include <cstdio>
#include <memory>
#include <vector>

#include "platform/surface.h"

namespace plat {

namespace {

struct file_closer {
  void operator()(FILE* f) const {
    if (f) std::fclose(f);
  }
};

}  // namespace

// Each failure after the temporary file is opened removes it, and `path` keeps its former content
// until the final rename.
bool write_png(const surface& s, const std::string& path) {
  if (s.width() <= 0 || s.height() <= 0) return false;
  // Written under a temporary name and moved into place, so a reader never sees half.
  const std::string tmp = path + ".part";
  std::unique_ptr<FILE, file_closer> f(std::fopen(tmp.c_str(), "wb"));
  if (!f) return false;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (!png || !info) {
    // The destroy call accepts null pointers, so this covers a failure of either creation.
    png_destroy_write_struct(&png, &info);
    f.reset();
    std::remove(tmp.c_str());
    return false;
  }
  std::vector<png_byte> row(static_cast<size_t>(s.width()) * 3);
  // libpng reports errors by jumping back here. The file and the row buffer are created earlier,
  // so the jump skips no destructor and this return releases both.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    f.reset();
    std::remove(tmp.c_str());
    return false;
  }
  png_init_io(png, f.get());
  png_set_IHDR(png, info, static_cast<png_uint_32>(s.width()),
               static_cast<png_uint_32>(s.height()), 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  const colorref* px = s.data();
  for (int y = 0; y < s.height(); ++y) {
    for (int x = 0; x < s.width(); ++x) {
      const colorref c = px[static_cast<size_t>(y) * s.width() + x];
      // Red is the lowest byte of a colorref: 0xFF8000 gives red 0, green 128, blue 255.
      row[3 * x] = static_cast<png_byte>(c & 255);
      row[3 * x + 1] = static_cast<png_byte>((c >> 8) & 255);
      row[3 * x + 2] = static_cast<png_byte>((c >> 16) & 255);
    }
    png_write_row(png, row.data());
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  // file_closer drops the result of fclose, so a write error such as a full disk must be caught by
  // this flush, before the rename.
  const bool flushed = std::fflush(f.get()) == 0 && !std::ferror(f.get());
  f.reset();
  if (!flushed || std::rename(tmp.c_str(), path.c_str()) != 0) {
    std::remove(tmp.c_str());
    return false;
  }
  return true;
}

}  // namespace plat
