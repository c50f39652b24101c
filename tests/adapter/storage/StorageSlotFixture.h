// The storage slots through the adapter's table on a scripted sensor endpoint, in a fresh state
// root with the framework's database folder: what attach asks the sensor, slot-list entries and
// records built to match each other, and what the sensor was asked to delete.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "DatabaseFixtures.h"
#include "EndpointRig.h"
#include "MocIoctl.h"
#include "StateRoot.h"
#include "StorageContext.h"

namespace storage_test {

inline const Bytes kSensorId(32, 0x5A);
inline const Bytes kHostUuid = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
inline const Bytes kOtherHost(16, 0x77);
constexpr char kFolder[] = "C:\\Windows\\System32\\WinBioDatabase";
constexpr char16_t kFrameworkFile[] = u"C:\\Windows\\System32\\WinBioDatabase\\{framework}.DAT";
constexpr char kFrameworkFileNarrow[] = "C:\\Windows\\System32\\WinBioDatabase\\{framework}.DAT";
constexpr char kMainFile[] = "C:\\Windows\\System32\\WinBioDatabase\\" MAIN_DATABASE_FILE_NAME;
constexpr char kLegacyMainFile[] = "C:\\Windows\\System32\\WinBioDatabase\\" LEGACY_MAIN_FILE_NAME;
constexpr char kLegacyOldFile[] = "C:\\Windows\\System32\\WinBioDatabase\\" LEGACY_OLD_FILE_NAME;
// The data format the tests create databases with.
inline WINBIO_UUID kFormat = {0x11223344, 0x5566, 0x7788, {1, 2, 3, 4, 5, 6, 7, 8}};

// A slot-list entry: in use, identity kind, subfactor, identity; long entries add the host slot
// and the owner.
inline Bytes SlotEntry(uint8_t inUse, uint8_t kind, uint8_t subFactor, const Bytes& identity, const Bytes* owner) {
  Bytes e(owner != nullptr ? 52 : 35, 0);
  e[0] = inUse;
  e[1] = kind;
  e[2] = subFactor;
  std::copy_n(identity.begin(), std::min<size_t>(identity.size(), 32), e.begin() + 3);
  if (owner != nullptr) std::copy(owner->begin(), owner->end(), e.begin() + 36);
  return e;
}
// The entry of the slot that holds `record`'s template (short entry without an owner).
inline Bytes SlotOf(const Bytes& record, const Bytes* owner = nullptr, uint8_t inUse = 1) {
  return SlotEntry(inUse, record[20], record[21], Bytes(record.begin() + 23, record.begin() + 55), owner);
}
// A type-17 record of fixtures::Record's seed with the given host key and sensor id.
inline Bytes LongRecord(uint8_t seed, const Bytes& hostKey = kHostUuid, const Bytes& sensorId = kSensorId) {
  Bytes r = fixtures::Record(17, seed);
  std::copy(hostKey.begin(), hostKey.end(), r.begin() + 3);
  std::copy(sensorId.begin(), sensorId.end(), r.begin() + 144);
  return r;
}
inline Bytes ShortRecord(uint8_t seed) { return fixtures::Record(16, seed); }
inline Bytes MainFileOf(const std::vector<Bytes>& records) {
  fixtures::MainFile file;
  file.records = records;
  return fixtures::Build(file);
}

class StorageSlotTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(root_.ok());
    ASSERT_TRUE(CreateDirectoryA("C:\\Windows", nullptr));
    ASSERT_TRUE(CreateDirectoryA("C:\\Windows\\System32", nullptr));
    ASSERT_TRUE(CreateDirectoryA(kFolder, nullptr));
    rig_ = std::make_unique<EndpointRig>();
  }
  void TearDown() override {
    if (rig_->pipeline.StorageContext != nullptr) {
      EXPECT_EQ(rig_->storage->Detach(&rig_->pipeline), S_OK);
    }
    rig_.reset();
    platform::test::faults().clear();
  }

  std::string host(const std::string& windowsPath) { return root_.host(windowsPath); }
  void put(const std::string& windowsPath, const Bytes& bytes) { root_.put(windowsPath, bytes); }
  Bytes get(const std::string& windowsPath) { return root_.get(windowsPath); }
  bool exists(const std::string& windowsPath) { return root_.exists(windowsPath); }

  // The sensor's answers at attach: identifier, parameters (slot count, long-entry flag),
  // capability block bytes 1 and 2, host UUID; template deletions succeed and the database
  // version reads as `databaseVersion`.
  void script(uint8_t slots, uint8_t longEntries, uint8_t capability1 = 0, uint8_t capability2 = 0,
              uint8_t databaseVersion = 0) {
    scriptedSlots_ = slots;
    scriptedEntrySize_ = longEntries != 0 ? 52 : 35;
    endpoint().answer(IOCTL_MOC_GET_SENSOR_ID, FakeEndpoint::bytes(kSensorId));
    endpoint().answer(IOCTL_MOC_GET_PARAMETERS, FakeEndpoint::bytes({13, slots, longEntries, 0, 0, 0, 0, 0}));
    endpoint().answer(IOCTL_MOC_GET_FEATURE_BITS, FakeEndpoint::bytes({0, capability1, capability2, 0, 0, 0, 0, 0}));
    endpoint().answer(IOCTL_MOC_GET_HOST_UUID, FakeEndpoint::bytes(kHostUuid));
    endpoint().answer(IOCTL_MOC_DELETE_TEMPLATE, FakeEndpoint::bytes({}));
    endpoint().answer(IOCTL_MOC_DATABASE_VERSION, FakeEndpoint::bytes({1, databaseVersion, 0, 0, 0}));
  }
  // The slot list the sensor answers, entry after entry, and free entries for the scripted slots
  // after them: the sensor lists every slot it has.
  // A slot deletion the sensor accepts frees the slot (255: every slot) in the list answered after it.
  void slots(const std::vector<Bytes>& entries) {
    Bytes list;
    for (const Bytes& e : entries) list.insert(list.end(), e.begin(), e.end());
    if (list.size() < scriptedSlots_ * scriptedEntrySize_) list.resize(scriptedSlots_ * scriptedEntrySize_, 0);
    endpoint().answer(IOCTL_MOC_GET_TEMPLATE_LIST, FakeEndpoint::bytes(list));
    const size_t entrySize = scriptedEntrySize_;
    auto held = std::make_shared<Bytes>(list);
    endpoint().onSuccess(IOCTL_MOC_DELETE_TEMPLATE, [this, held, entrySize](const FakeEndpoint::Request& r) {
      const uint8_t slot = r.input.empty() ? 0 : r.input[0];
      for (size_t at = 0; at + entrySize <= held->size(); at += entrySize)
        if (slot == 255 || at / entrySize == slot) std::fill(held->begin() + at, held->begin() + at + entrySize, 0);
      endpoint().answer(IOCTL_MOC_GET_TEMPLATE_LIST, FakeEndpoint::bytes(*held));
    });
  }
  // A slot list of exactly these bytes, whatever the slot count.
  void slotListBytes(const Bytes& list) { endpoint().answer(IOCTL_MOC_GET_TEMPLATE_LIST, FakeEndpoint::bytes(list)); }
  HRESULT attach() { return rig_->storage->Attach(&rig_->pipeline); }
  HRESULT detach() { return rig_->storage->Detach(&rig_->pipeline); }
  FakeEndpoint& endpoint() { return rig_->endpoint; }
  WINIBIO_STORAGE_CONTEXT& context() { return *rig_->pipeline.StorageContext; }
  PWINBIO_STORAGE_INTERFACE storage() { return rig_->storage; }
  PWINBIO_PIPELINE pipeline() { return &rig_->pipeline; }
  HRESULT open(const char16_t* path = kFrameworkFile) {
    WINBIO_UUID id{};
    return storage()->OpenDatabase(pipeline(), &id, path, u"");
  }
  HRESULT create(const char16_t* path = kFrameworkFile, SIZE_T indexElementCount = 0) {
    WINBIO_UUID id{};
    return storage()->CreateDatabase(pipeline(), &id, WINBIO_TYPE_FINGERPRINT, &kFormat, path, u"",
                                     indexElementCount, 0);
  }
  void setDatabasePath(const char* path) {
    std::snprintf(context().DatabasePath, sizeof context().DatabasePath, "%s", path);
  }

  // The records of the main file, in file order.
  std::vector<Bytes> mainRecords() {
    Bytes file = get(kMainFile);
    std::vector<Bytes> records;
    if (file.size() < 29) return records;
    size_t header = file[7] | file[8] << 8, count = file[5] | file[6] << 8;
    for (size_t i = 0; i < count && header + 1024 * (i + 1) <= file.size(); ++i)
      records.emplace_back(file.begin() + header + 1024 * i, file.begin() + header + 1024 * (i + 1));
    return records;
  }

  // The slot indexes of the deletion requests so far.
  std::vector<uint8_t> deletedSlots() {
    std::vector<uint8_t> slots;
    for (auto& r : endpoint().requests(IOCTL_MOC_DELETE_TEMPLATE)) slots.push_back(r.input.at(0));
    return slots;
  }
  // The database versions written to the driver so far.
  std::vector<uint32_t> versionsWritten() {
    std::vector<uint32_t> versions;
    for (auto& r : endpoint().requests(IOCTL_MOC_DATABASE_VERSION))
      if (r.input.size() == 5 && r.input[0] != 1)
        versions.push_back(r.input[1] | r.input[2] << 8 | r.input[3] << 16 | static_cast<uint32_t>(r.input[4]) << 24);
    return versions;
  }

  StateRoot root_;
  std::unique_ptr<EndpointRig> rig_;
  size_t scriptedSlots_ = 0;
  size_t scriptedEntrySize_ = 35;
};

}  // namespace storage_test
