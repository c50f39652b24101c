// Feeds any bytes to both database file readers, rebuilds what the main reader took and reads it
// again, converts what the legacy reader took and merges the two, and reads the fields of every
// record the main reader took into buffers of the result set's sizes. Nothing may read outside the
// input or write outside a buffer, and a rebuilt file must read back as the same records.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "DatabaseCodec.h"

namespace {

// What a result set copies out of a record, into buffers of exactly the sizes it hands out: a SID
// of 68 bytes, a secure identifier of 32, index elements, a template and a payload of 20.
void CopyOut(const RecordList& list) {
  for (size_t at = 0; at + TemplateRecordSize <= list.size(); at += TemplateRecordSize) {
    RecordFields f;
    if (DecodeRecordFields(std::span<const UCHAR>(list.data() + at, TemplateRecordSize), f) != S_OK) continue;
    if (f.IdentityLength > RecordIdentitySize || f.IndexCount > RecordIndexElementMax ||
        f.TemplateSize > RecordTemplateMax || f.PayloadLength > RecordPayloadMax)
      std::abort();
    UCHAR sid[68], secureId[RecordIdentitySize], templ[RecordTemplateMax], payload[RecordPayloadMax];
    ULONG index[RecordIndexElementMax];
    std::memcpy(sid, f.Identity, f.IdentityLength);
    std::memcpy(secureId, f.Identity, sizeof secureId);
    std::memcpy(index, f.IndexElements, f.IndexCount * sizeof(ULONG));
    std::memcpy(templ, f.Template, f.TemplateSize);
    std::memcpy(payload, f.Payload, f.PayloadLength);
    // Keeps the copies: the buffers count as read, so the compiler cannot drop them.
    for (const void* buffer : {static_cast<const void*>(sid), static_cast<const void*>(secureId),
                               static_cast<const void*>(index), static_cast<const void*>(templ),
                               static_cast<const void*>(payload)})
      asm volatile("" : : "r"(buffer) : "memory");
  }
}

}  // namespace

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
    CopyOut(main.ShortRecords);
    CopyOut(main.LongRecords);
    CopyOut(main.OtherRecords);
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
