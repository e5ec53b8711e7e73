// A screenshot of a window for the Windows tests' artifacts (under wine, of the X server's screen).
#pragma once

#include <windows.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace norta::test {

// Writes the window as it is on screen to a BMP file.
inline bool save_screenshot(HWND window, const std::filesystem::path& file) {
  RECT rect{};
  ::GetWindowRect(window, &rect);
  const int width = rect.right - rect.left;
  const int height = rect.bottom - rect.top;
  HDC screen = ::GetDC(nullptr);
  HDC memory = ::CreateCompatibleDC(screen);
  HBITMAP bitmap = ::CreateCompatibleBitmap(screen, width, height);
  // The bitmap is selected just for the copy: GetDIBits needs it deselected, and the memory
  // context gets its old object back before it is deleted.
  const HGDIOBJ old = ::SelectObject(memory, bitmap);
  ::BitBlt(memory, 0, 0, width, height, screen, rect.left, rect.top, SRCCOPY);
  ::SelectObject(memory, old);
  BITMAPINFOHEADER header{};
  header.biSize = sizeof header;
  header.biWidth = width;
  // A positive height means the bottom row comes first, the usual BMP order, so the rows can be
  // written as GetDIBits delivers them.
  header.biHeight = height;
  header.biPlanes = 1;
  header.biBitCount = 24;
  header.biCompression = BI_RGB;
  // Rows are padded to a multiple of 4 bytes: a width of 5 gives 15 + 3 = 18, rounded down to 16.
  const int stride = (width * 3 + 3) & ~3;
  std::string pixels(static_cast<std::size_t>(stride) * height, '\0');
  const int rows = ::GetDIBits(memory, bitmap, 0, height, pixels.data(),
                               reinterpret_cast<BITMAPINFO*>(&header), DIB_RGB_COLORS);
  ::DeleteObject(bitmap);
  ::DeleteDC(memory);
  ::ReleaseDC(nullptr, screen);
  // Checked after the handles are released, so a short copy returns false without leaking them or
  // creating a file.
  if (rows != height) return false;
  BITMAPFILEHEADER file_header{};
  file_header.bfType = 0x4D42;
  // There is no colour table at 24 bits, so the pixels start right after the two headers, at 14 +
  // 40 = 54; a 5 by 2 window adds 32 pixel bytes, which makes bfSize 86.
  file_header.bfOffBits = sizeof file_header + sizeof header;
  file_header.bfSize = file_header.bfOffBits + static_cast<DWORD>(pixels.size());
  std::ofstream out(file, std::ios::binary);
  out.write(reinterpret_cast<const char*>(&file_header), sizeof file_header);
  out.write(reinterpret_cast<const char*>(&header), sizeof header);
  out.write(pixels.data(), static_cast<std::streamsize>(pixels.size()));
  return static_cast<bool>(out);
}

}  // namespace norta::test
