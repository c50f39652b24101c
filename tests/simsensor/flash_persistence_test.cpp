// The simulated sensor's flash as persistent memory: a command that changes the slots is handed to
// the flash store before the sensor answers it, and one whose change cannot be stored fails and
// leaves the flash as it was.
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "SensorHost.h"

using namespace simsensor;
using namespace simtest;
using Bytes = std::vector<uint8_t>;

namespace {

SimConfig relaxed() {
  SimConfig config;
  config.relaxedEnrollment = true;  // the store's tests need no fingers
  return config;
}

Exchange enrol(SensorHost& host, uint8_t slot, uint8_t subfactor, uint8_t identityByte) {
  EXPECT_EQ(host.command(cmd::kEnrollBegin, slot).status, 0);
  return host.exchange(CommandBlock::make(cmd::kEnrollCommit, subfactor, 0, 32), Bytes(32, identityByte));
}

// What the store was handed: the used slots of each flash it stored.
struct Recorder {
  std::vector<std::vector<size_t>> stored;
  bool fail = false;
  SimSensor::FlashStore store() {
    return [this](const FlashState& flash) {
      if (fail) return false;
      std::vector<size_t> used;
      for (size_t i = 0; i < flash.slots.size(); ++i)
        if (flash.slots[i].used) used.push_back(i);
      stored.push_back(used);
      return true;
    };
  }
};

TEST(SimFlashStore, EveryChangeIsStoredBeforeItsAnswerAndNothingElse) {
  SensorHost host(relaxed());
  Recorder recorder;
  host.sim->persistFlash(recorder.store());
  using Slots = std::vector<std::vector<size_t>>;
  ASSERT_EQ(enrol(host, 2, 1, 0x11).status, 0);
  EXPECT_EQ(recorder.stored, (Slots{{2}})) << "the commit is stored by the time its status is read";
  ASSERT_EQ(enrol(host, 5, 3, 0x22).status, 0);
  ASSERT_EQ(host.command(cmd::kReadTemplateList, 0, 350).status, 0);
  ASSERT_EQ(host.command(cmd::kDeleteTemplate, 7).status, 0) << "a free slot";
  EXPECT_EQ(recorder.stored, (Slots{{2}, {2, 5}})) << "reads and a deletion that changes nothing store nothing";
  ASSERT_EQ(host.command(cmd::kDeleteTemplate, 2).status, 0);
  ASSERT_EQ(host.command(cmd::kDeleteTemplate, 0xFF).status, 0);
  EXPECT_EQ(recorder.stored, (Slots{{2}, {2, 5}, {5}, {}}));
}

TEST(SimFlashStore, AChangeThatCannotBeStoredFailsAndIsUndone) {
  SensorHost host(relaxed());
  Recorder recorder;
  host.sim->persistFlash(recorder.store());
  ASSERT_EQ(enrol(host, 1, 1, 0x11).status, 0);
  recorder.fail = true;
  Exchange commit = enrol(host, 3, 2, 0x22);
  EXPECT_EQ(commit.status, status::kFlashWriteFailed);
  EXPECT_EQ(commit.detail, (uint32_t{status::kFlashWriteFailed} << 16) | cmd::kEnrollCommit);
  EXPECT_FALSE(host.sim->state().flash.slots[3].used) << "the commit left nothing";
  EXPECT_EQ(host.command(cmd::kDeleteTemplate, 1).status, status::kFlashWriteFailed);
  EXPECT_TRUE(host.sim->state().flash.slots[1].used) << "the deletion left the template";
  EXPECT_EQ(host.command(cmd::kDeleteTemplate, 0xFF).status, status::kFlashWriteFailed);
  EXPECT_TRUE(host.sim->state().flash.slots[1].used);

  recorder.fail = false;
  ASSERT_EQ(enrol(host, 3, 2, 0x22).status, 0) << "a stored change goes through again";
  ASSERT_EQ(host.command(cmd::kDeleteTemplate, 1).status, 0);
  auto slots = host.sim->state().flash.slots;
  EXPECT_TRUE(!slots[1].used && slots[3].used);
  EXPECT_EQ(recorder.stored.back(), (std::vector<size_t>{3}));
}

// A staged image is installed by the restart command: the new version is stored before the
// sensor goes off the bus, or, when it cannot be, the old firmware stays.
TEST(SimFlashStore, AFirmwareInstalledAtRestartIsStoredOrNotInstalled) {
  using Version = std::array<uint8_t, 4>;
  for (const bool storeFails : {false, true}) {
    SCOPED_TRACE(storeFails ? "the store fails" : "the store works");
    SensorHost host;
    const Version before = host.sim->state().flash.firmwareVersion;
    std::vector<Version> stored;
    host.sim->persistFlash([&](const FlashState& flash) {
      if (storeFails) return false;
      stored.push_back(flash.firmwareVersion);
      return true;
    });
    host.sim->editState([](SimState& s) { s.volatileState.download.staged = Version{4, 3, 2, 1}; });
    const auto block = CommandBlock::make(cmd::kRestartSensor, 0, 0, 0).encode();
    ASSERT_EQ(host.write(Bytes(block.begin(), block.end())), STATUS_SUCCESS);  // no status phase
    const Version installed = {4, 3, 2, 1};
    EXPECT_EQ(stored, storeFails ? std::vector<Version>() : std::vector<Version>(1, installed));
    EXPECT_EQ(host.sim->state().flash.firmwareVersion, storeFails ? before : installed);
  }
}

TEST(SimFlashStore, EditsOfTheHarnessAreNotStored) {
  SensorHost host(relaxed());
  Recorder recorder;
  host.sim->persistFlash(recorder.store());
  host.sim->editState([](SimState& s) { s.flash.slots[0].used = true; });
  EXPECT_TRUE(recorder.stored.empty());
}

}  // namespace
