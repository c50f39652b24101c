#include "BmpImage.h"

#include <share.h>

#include <cstdio>
#include <cstring>

namespace {

constexpr ULONG kFileHeaderSize = 14;
constexpr ULONG kInfoHeaderSize = 40;

void PutLe(std::vector<BYTE>& out, uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i, value >>= 8) out.push_back(static_cast<BYTE>(value & 0xFF));
}

}  // namespace

CBmpImage::CBmpImage()
    : Signature{0, 0},
      FileSize(0),
      Reserved(0),
      PixelOffset(0),
      InfoHeaderSize(0),
      Width(0),
      Height(0),
      Planes(0),
      BitsPerPixel(0),
      Compression(0),
      ImageSize(0),
      Resolutions{0, 0, 0, 0},
      RowPadding(0) {}

CBmpImage::~CBmpImage() = default;

bool CBmpImage::Build(const BYTE* source, size_t length, LONG width, LONG height) {
  if (source == nullptr || width <= 0 || height <= 0) return false;
  const size_t w = static_cast<size_t>(width), h = static_cast<size_t>(height);
  if (length / w < h) return false;
  Pixels.assign(w * h, 0);
  // Pixel row h - 1 - r holds source row r; Write puts pixel row h - 1 first.
  for (size_t r = 0; r < h; ++r)
    for (size_t c = 0; c < w; ++c) {
      const uint32_t grey = source[r * w + c];
      Pixels[(h - 1 - r) * w + c] = grey | grey << 8 | grey << 16 | 0xFF000000u;
    }
  RowPadding = static_cast<UCHAR>((4 - (3 * w) % 4) % 4);
  Signature[0] = 'B';
  Signature[1] = 'M';
  PixelOffset = kFileHeaderSize + kInfoHeaderSize + 4 * static_cast<ULONG>(Palette.size());
  ImageSize = static_cast<ULONG>(h * (3 * w + RowPadding));
  FileSize = PixelOffset + ImageSize;
  Reserved = 0;
  InfoHeaderSize = kInfoHeaderSize;
  Width = width;
  Height = height;
  Planes = 1;
  BitsPerPixel = 24;
  Compression = 0;
  std::memset(Resolutions, 0, sizeof Resolutions);
  return true;
}

bool CBmpImage::Write(const char* path) const {
  if (Pixels.empty() || path == nullptr) return false;
  std::vector<BYTE> bytes(Signature, Signature + 2);
  for (uint32_t v : {FileSize, Reserved, PixelOffset, InfoHeaderSize, static_cast<ULONG>(Width),
                     static_cast<ULONG>(Height)})
    PutLe(bytes, v, 4);
  PutLe(bytes, Planes, 2);
  PutLe(bytes, BitsPerPixel, 2);
  PutLe(bytes, Compression, 4);
  PutLe(bytes, ImageSize, 4);
  for (ULONG v : Resolutions) PutLe(bytes, v, 4);
  for (uint32_t entry : Palette) PutLe(bytes, entry, 4);
  const size_t w = static_cast<size_t>(Width), h = static_cast<size_t>(Height);
  for (size_t i = 0; i < h; ++i) {
    for (size_t c = 0; c < w; ++c) PutLe(bytes, Pixels[(h - 1 - i) * w + c], 3);
    bytes.insert(bytes.end(), RowPadding, 0);
  }
  FILE* file = nullptr;
  if (fopen_s(&file, path, "wb") != 0 || file == nullptr) return false;
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  const bool closed = std::fclose(file) == 0;
  return written && closed;
}
