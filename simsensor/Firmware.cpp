// The firmware download: the image header starts a download of the length it announces, the
// memory-write blocks fill it, and the status polls answer busy until the image is complete and
// judged. A good image is staged; the restart installs it (block 10 reports the new version and a
// sensor that was not operational becomes operational).
#include <algorithm>

#include "simsensor/CommandTable.h"
#include "simsensor/FirmwareImage.h"

namespace simsensor {
namespace {

constexpr uint8_t kImageMemorySpace = 3;
constexpr uint32_t kHeaderLength = 8;
constexpr uint32_t kMaxBlock = 1024;
constexpr uint8_t kDownloadFailed = 0;
constexpr uint8_t kDownloadDone = 1;
constexpr uint8_t kDownloadBusy = 2;

uint32_t le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

void writeImageHeader(CommandContext& c) {
  FirmwareDownload& d = c.state.volatileState.download;
  if (c.block.b5 != kImageMemorySpace || c.dataOut.size() != kHeaderLength) {
    c.refuse(status::kBadParameter);
    return;
  }
  const uint32_t length = le32(c.dataOut.data());
  if (length < FirmwareImage::kTailSize || length > FirmwareImage::kMaxLength) {
    c.refuse(status::kBadParameter);
    return;
  }
  d = FirmwareDownload{};
  d.started = true;
  std::copy_n(c.dataOut.begin(), kHeaderLength, d.header.begin());
  d.image.assign(length, 0);
  d.busyPollsLeft = c.state.config.downloadBusyPolls;
}

void writeMemoryBlock(CommandContext& c) {
  FirmwareDownload& d = c.state.volatileState.download;
  if (!d.started) {
    c.refuse(status::kWrongState);
    return;
  }
  const uint32_t offset = c.block.address;
  const size_t length = c.dataOut.size();
  if (c.block.b5 != kImageMemorySpace || length == 0 || length > kMaxBlock || offset > d.image.size() ||
      length > d.image.size() - offset) {
    c.refuse(status::kBadParameter);
    return;
  }
  std::copy(c.dataOut.begin(), c.dataOut.end(), d.image.begin() + offset);
  if (offset == d.filled) d.filled += static_cast<uint32_t>(length);
}

// Not complete: failed. Complete: busy for the configured polls, then the verdict, which the
// sensor keeps answering until the next header.
void readDownloadStatus(CommandContext& c) {
  FirmwareDownload& d = c.state.volatileState.download;
  if (!d.started || d.filled != d.image.size()) {
    c.reply = {kDownloadFailed};
    return;
  }
  if (d.busyPollsLeft > 0) {
    d.busyPollsLeft--;
    c.reply = {kDownloadBusy};
    return;
  }
  const bool good = std::equal(d.header.begin(), d.header.end(), d.image.end() - FirmwareImage::kTailSize) &&
                    FirmwareImage::valid(d.image, static_cast<uint16_t>(c.state.config.block8[6] |
                                                                        (c.state.config.block8[7] << 8)));
  if (good) d.staged = FirmwareImage::versionOf(d.image);
  c.reply = {good ? kDownloadDone : kDownloadFailed};
}

struct FirmwareCommand {
  uint16_t code;
  const char* name;
  void (*run)(CommandContext&);
};

// A sensor that is not operational takes a new image too: that is how it becomes operational.
constexpr FirmwareCommand kFirmwareCommands[] = {
    {cmd::kWriteImageHeader, "WriteImageHeader", writeImageHeader},
    {cmd::kWriteMemoryBlock, "WriteMemoryBlock", writeMemoryBlock},
    {cmd::kReadDownloadStatus, "ReadDownloadStatus", readDownloadStatus},
};

}  // namespace

void addFirmwareCommands(CommandTable& table) {
  for (const FirmwareCommand& f : kFirmwareCommands) table.add({f.code, f.name, false, true, f.run});
}

void installStagedFirmware(SimState& state) {
  FirmwareDownload& d = state.volatileState.download;
  if (!d.staged) return;
  state.flash.firmwareVersion = *d.staged;
  if (state.flash.operatingMode == 0) state.flash.operatingMode = 1;
  d = FirmwareDownload{};
}

}  // namespace simsensor
