#pragma once
#include <string_view>

// An image as 8-bit RGBA pixels, rows top to bottom, each row width * 4 bytes without padding.
struct RgbaImage {
  unsigned width = 0;
  unsigned height = 0;
  std::string_view pixels;
};

// The default window icon: icons/32x32.png decoded at build time.
RgbaImage window_icon();
