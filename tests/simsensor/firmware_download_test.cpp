// The simulated sensor's firmware download: header, blocks, status polls, the install at restart,
// and the ways a download goes wrong.
#include <gtest/gtest.h>

#include "SensorHost.h"
#include "simsensor/FirmwareImage.h"

using namespace simsensor;
using namespace simtest;
using Bytes = std::vector<uint8_t>;

namespace {

// This is the memory space that the header and block commands carry. A header with any other space
// is refused.
constexpr uint8_t kSpace = 3;

Exchange header(SensorHost& h, const Bytes& image, uint8_t space = kSpace) {
  // The header's data is the first 8 bytes of the image's tail, which is the last kTailSize bytes
  // of the image.
  Bytes tail(image.end() - FirmwareImage::kTailSize, image.end() - FirmwareImage::kTailSize + 8);
  return h.exchange(CommandBlock::make(cmd::kWriteImageHeader, 0, 0, 8, 0, space), tail);
}
Exchange block(SensorHost& h, const Bytes& image, uint32_t offset, uint16_t length) {
  Bytes data(image.begin() + offset, image.begin() + offset + length);
  return h.exchange(CommandBlock::make(cmd::kWriteMemoryBlock, 0, 0, length, offset, kSpace), data);
}
// An empty reply gives 0xFF, so it cannot be mistaken for the failed verdict 0.
uint8_t poll(SensorHost& h) {
  Exchange x = h.command(cmd::kReadDownloadStatus, 0, 1);
  EXPECT_EQ(x.status, 0);
  return x.reply.empty() ? 0xFF : x.reply[0];
}
// Header and every block; false at the first refusal.
bool send(SensorHost& h, const Bytes& image) {
  if (header(h, image).status != 0) return false;
  // The image is sent in blocks of 1024 bytes with a shorter last block, for example 3000 bytes
  // goes as 1024, 1024 and 952.
  for (uint32_t at = 0; at < image.size(); at += 1024)
    if (block(h, image, at, static_cast<uint16_t>(std::min<size_t>(1024, image.size() - at))).status != 0)
      return false;
  return true;
}
void restart(SensorHost& h) {
  auto b = CommandBlock::make(cmd::kRestartSensor).encode();
  // ASSERT inside a void helper returns only from the helper, so a failure here does not stop the
  // calling test.
  ASSERT_EQ(h.write({b.begin(), b.end()}), STATUS_SUCCESS);
  ASSERT_TRUE(platform::test::runUntil([&] { return h.events.attaches.load() == 1; }, 1000));
}
Bytes block10(SensorHost& h) { return h.command(cmd::kReadInfoBlock, 10, 8).reply; }

}  // namespace

TEST(SimFirmware, GoodImageIsBusyThenDoneAndInstalledByTheRestart) {
  struct Case {
    uint32_t length;
    uint32_t busyPolls;
    uint8_t mode;
  } cases[] = {{136, 0, 1}, {2048, 1, 1}, {100000, 3, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    SimConfig config;
    config.downloadBusyPolls = c.busyPolls;
    config.operatingMode = c.mode;
    SensorHost h(config);
    Bytes image = FirmwareImage::build({.length = c.length, .version = {0x09, 0x00, 0x02, 0x04}});
    ASSERT_TRUE(send(h, image));
    // The poll reads 2 for exactly busyPolls times, then reads 1.
    for (uint32_t i = 0; i < c.busyPolls; ++i) EXPECT_EQ(poll(h), 2);
    EXPECT_EQ(poll(h), 1);
    EXPECT_EQ(poll(h), 1) << "the verdict stays";
    EXPECT_EQ(block10(h), (Bytes{0x01, 0x00, 0x01, 0x03, 0, 0, 0, 0})) << "the old version until the restart";
    restart(h);
    EXPECT_EQ(block10(h), (Bytes{0x09, 0x00, 0x02, 0x04, 0, 0, 0, 0}));
    EXPECT_EQ(h.sim->state().flash.operatingMode, 1) << "a new image makes the sensor operational";
    EXPECT_TRUE(h.sim->log().violations().empty());
  }
}

TEST(SimFirmware, BadImagesFailThePollAndInstallNothing) {
  struct Case {
    const char* name;
    std::function<void(Bytes&)> spoil;
  } cases[] = {
      {"a byte changed", [](Bytes& b) { b[600] ^= 0x40; }},
      {"another device code", [](Bytes& b) {
         b[FirmwareImage::kDeviceCodeOffset] ^= 1;
         FirmwareImage::reseal(b);
       }},
      {"tail announces another length", [](Bytes& b) { b[b.size() - FirmwareImage::kTailSize] ^= 1; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SensorHost h;
    Bytes image = FirmwareImage::build({.length = 3000, .version = {9, 9, 9, 9}});
    c.spoil(image);
    // The result of send is ignored, because a spoiled tail may be refused early; the verdict is
    // checked either way.
    send(h, image);
    uint8_t verdict = poll(h);
    // One busy reading is tolerated before the verdict is taken.
    if (verdict == 2) verdict = poll(h);
    EXPECT_EQ(verdict, 0);
    restart(h);
    EXPECT_EQ(block10(h), (Bytes{0x01, 0x00, 0x01, 0x03, 0, 0, 0, 0}));
  }
}

TEST(SimFirmware, OutOfOrderAndMalformedCommandsAreRefused) {
  SensorHost h;
  Bytes image = FirmwareImage::build({.length = 2048});
  EXPECT_EQ(block(h, image, 0, 1024).status, status::kWrongState) << "no header yet";
  EXPECT_EQ(poll(h), 0) << "nothing downloaded: failed";
  EXPECT_EQ(header(h, image, 0).status, status::kBadParameter) << "memory space not 3";
  ASSERT_EQ(header(h, image).status, 0);
  // Offset 1536 plus 1024 bytes reaches 2560, which is past the 2048 bytes the header announced.
  EXPECT_EQ(h.exchange(CommandBlock::make(cmd::kWriteMemoryBlock, 0, 0, 1024, 1536, kSpace), Bytes(1024, 0)).status,
            status::kBadParameter)
      << "past the announced length";
  EXPECT_EQ(block(h, image, 0, 1024).status, 0);
  // Only 1024 of the 2048 bytes have arrived, so the verdict is failed.
  EXPECT_EQ(poll(h), 0) << "incomplete image";
  Bytes tooShort = {100, 0, 0, 0, 1, 2, 3, 4};
  EXPECT_EQ(h.exchange(CommandBlock::make(cmd::kWriteImageHeader, 0, 0, 8, 0, kSpace), tooShort).status,
            status::kBadParameter)
      << "an image shorter than its tail";
}

TEST(SimFirmware, BlockRefusedAtAnOffsetByScript) {
  SensorHost h;
  // whenAddress matches the block's offset field, so only the block at 4096 is refused.
  h.sim->faults().command(cmd::kWriteMemoryBlock).whenAddress(4096).refuse(0x05);
  Bytes image = FirmwareImage::build({.length = 8192});
  ASSERT_EQ(header(h, image).status, 0);
  for (uint32_t at = 0; at < 4096; at += 1024) EXPECT_EQ(block(h, image, at, 1024).status, 0);
  EXPECT_EQ(block(h, image, 4096, 1024).status, 0x05);
  EXPECT_EQ(block(h, image, 5120, 1024).status, 0) << "only that offset";
}
