// Feeds any bytes to both database file readers, rebuilds what the main reader took and reads it
// again, converts what the legacy reader took and merges the two. Nothing may read outside the
// input, and a rebuilt file must read back as the same records.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "DatabaseCodec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const UCHAR> file(data, size);

  DatabaseContent main;
  if (DecodeDatabaseImage(file, main) == S_OK) {
    std::vector<UCHAR> image;
    if (EncodeDatabaseImage(main, image) == S_OK) {
      DatabaseContent again;
      if (DecodeDatabaseImage(image, again) != S_OK || again.ShortRecords != main.ShortRecords ||
          again.LongRecords != main.LongRecords || again.OtherRecords != main.OtherRecords ||
          again.KeptTrailer != main.KeptTrailer)
        std::abort();
    }
  }

  DatabaseContent legacy;
  if (DecodeLegacyImage(file, legacy.ShortRecords, legacy.LongRecords) == S_OK &&
      ConvertLegacyRecords(legacy) == S_OK) {
    if (legacy.ShortRecords.size() % TemplateRecordSize != 0 || legacy.LongRecords.size() % TemplateRecordSize != 0)
      std::abort();
    DatabaseContent merged;
    RecordList none;
    if (MergeRecordLists(merged, legacy.LongRecords, legacy.ShortRecords, none, main.LongRecords,
                         main.ShortRecords, main.OtherRecords) == S_OK &&
        merged.LongRecords.size() < legacy.LongRecords.size())
      std::abort();
  }
  return 0;
}
