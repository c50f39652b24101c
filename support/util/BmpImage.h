// A 24-bit BMP of an 8-bit grey image, as the driver's image dumps write it: each grey byte
// becomes a pixel of three equal colour bytes, rows are padded to four bytes, and the source's
// first row is the file's first row (the bottom row of the picture).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <windows.h>

class CBmpImage {
 public:
  CBmpImage();
  ~CBmpImage();

  // Takes width x height grey bytes from `source`. False, leaving the image as it was, when the
  // dimensions are not positive or the source holds fewer bytes; bytes past them are ignored.
  bool Build(const BYTE* source, size_t length, LONG width, LONG height);
  // Creates or truncates the file and writes the image. False when nothing was built, the file
  // cannot be opened, or a write or the close fails.
  bool Write(const char* path) const;

 private:
  char Signature[2];
  ULONG FileSize;
  ULONG Reserved;
  ULONG PixelOffset;
  ULONG InfoHeaderSize;
  LONG Width;
  LONG Height;
  USHORT Planes;
  USHORT BitsPerPixel;
  ULONG Compression;
  ULONG ImageSize;
  ULONG Resolutions[4];  // horizontal and vertical resolution, colours used, colours important
  std::vector<uint32_t> Palette;
  std::vector<uint32_t> Pixels;  // blue, green, red, alpha bytes
  UCHAR RowPadding;
};
