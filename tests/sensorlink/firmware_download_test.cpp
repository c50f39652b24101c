// The firmware image download against the simulated sensor: the header from the image's tail, the
// 1024-byte blocks, the status polls 50 ms apart, and every way it ends.
#include "ExtendedError.h"
#include "FirmwareDownload.h"
#include "SensorLinkRig.h"
#include "simsensor/FirmwareImage.h"

using linktest::Rig;
using simsensor::FirmwareImage;
using Bytes = std::vector<uint8_t>;

namespace {

// The pause expected after each busy status answer, in platform ticks; the test compares elapsed
// time exactly against a multiple of it.
constexpr platform::core::Ticks kPollPause = 50 * platform::core::kTicksPerMs;

struct Case {
  const char* name;
  uint32_t length;
  uint32_t busyPolls;      // the sensor's busy answers once the image is in
  bool spoiled;            // the image fails the sensor's check
  NTSTATUS result;
  uint32_t polls;
  uint32_t waits;          // 50 ms pauses: one after each busy answer
};

}  // namespace

TEST(FirmwareDownload, HeaderBlocksAndPolls) {
  // Worked counts: 100000 bytes give (100000 + 1023) / 1024 = 98 blocks, the last 100000 - 97 *
  // 1024 = 672 bytes long; 136 bytes give one block holding the whole tail; "busy on every poll"
  // stops after 100 polls with 100 pauses although the sensor would answer busy 1000 times.
  const Case cases[] = {
      {"exactly the tail", 136, 0, false, STATUS_SUCCESS, 1, 0},
      {"two whole blocks", 2048, 0, false, STATUS_SUCCESS, 1, 0},
      {"97 whole blocks and one of 672", 100000, 0, false, STATUS_SUCCESS, 1, 0},
      {"done after two busy polls", 2048, 2, false, STATUS_SUCCESS, 3, 2},
      {"failure on the third poll", 2048, 2, true, static_cast<NTSTATUS>(0xE1460001), 3, 2},
      {"busy on every poll", 2048, 1000, false, static_cast<NTSTATUS>(0xE1460002), 100, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    simsensor::SimConfig config;
    config.downloadBusyPolls = c.busyPolls;
    rig.link(config);
    Bytes image = FirmwareImage::build({.length = c.length});
    // Changing one byte makes the sensor's image check fail once its busy answers are over.
    if (c.spoiled) image[10] ^= 0xFF;
    const platform::core::Ticks start = platform::core::now();
    EXPECT_EQ(DownloadImage(*rig.command, image.data(), c.length), c.result);
    // Exact equality: the download may spend no time other than one pause per busy answer.
    EXPECT_EQ(platform::core::now() - start, c.waits * kPollPause);

    const auto& log = rig.sim().log();
    auto header = log.commands(0x0186);
    ASSERT_EQ(header.size(), 1u);
    EXPECT_EQ(header[0].block.b5, 3);
    EXPECT_EQ(header[0].block.length, 8);
    // The header payload is the 8 bytes starting 136 bytes before the image end, e.g. bytes 1912
    // to 1919 of a 2048-byte image.
    EXPECT_EQ(header[0].dataOut, Bytes(image.end() - 136, image.end() - 128));
    auto blocks = log.commands(0x0386);
    // Blocks are counted rounded up, so a partial last block still gets its own command.
    ASSERT_EQ(blocks.size(), (c.length + 1023) / 1024);
    for (size_t i = 0; i < blocks.size(); ++i) {
      const uint32_t offset = static_cast<uint32_t>(i * 1024);
      EXPECT_EQ(blocks[i].block.address, offset);
      EXPECT_EQ(blocks[i].block.b5, 3);
      // Only the last block may be shorter than 1024 bytes.
      EXPECT_EQ(blocks[i].block.length, std::min<uint32_t>(1024, c.length - offset));
      EXPECT_EQ(blocks[i].dataOut, Bytes(image.begin() + offset, image.begin() + offset + blocks[i].block.length));
    }
    EXPECT_EQ(log.count(0x0746), c.polls);
    EXPECT_TRUE(log.violations().empty());
  }
}

TEST(FirmwareDownload, RefusalsAndBadArgumentsStopTheDownload) {
  Rig rig;
  rig.link();
  Bytes image = FirmwareImage::build({.length = 8192});
  // Argument checks come before any traffic; 135 is one byte short of the 136-byte tail, and 0 is
  // shorter still.
  EXPECT_EQ(DownloadImage(*rig.command, nullptr, 8192), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(DownloadImage(*rig.command, image.data(), 135), STATUS_INVALID_BUFFER_SIZE);
  EXPECT_EQ(DownloadImage(*rig.command, image.data(), 0), STATUS_INVALID_BUFFER_SIZE);
  EXPECT_TRUE(rig.blocks().empty()) << "nothing sent for bad arguments";

  rig.sim().faults().command(0x0386).whenAddress(4096).refuse(0x05).times(1);
  EXPECT_EQ(DownloadImage(*rig.command, image.data(), 8192), static_cast<NTSTATUS>(0xE1360017));
  // With 8192 bytes there would be eight blocks; refusing the one at 4096 leaves those at 0, 1024,
  // 2048, 3072 and 4096 sent.
  EXPECT_EQ(rig.sim().log().count(0x0386), 5u) << "blocks 0 to 4096, none after the refused one";
  EXPECT_EQ(rig.sim().log().count(0x0746), 0u) << "no poll";

  rig.clearLogs();
  // A refused header stops the download before any block goes out.
  rig.sim().faults().command(0x0186).refuse(0x01).times(1);
  EXPECT_EQ(DownloadImage(*rig.command, image.data(), 8192), static_cast<NTSTATUS>(0xE1260017));
  EXPECT_EQ(rig.sim().log().count(0x0386), 0u);

  // A refused poll also ends the download with its own status.
  rig.sim().faults().command(0x0746).refuse(0x01).times(1);
  EXPECT_EQ(DownloadImage(*rig.command, image.data(), 8192), static_cast<NTSTATUS>(0xE1460017));
}
