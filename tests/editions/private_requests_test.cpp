// The device object's private requests through the driver host: sizes, statuses, information and
// the bytes they return.
#include <cstring>
#include <string>

#include "SensorRig.h"
#include "platform/win32_test.h"

namespace {

// The driver's NTSTATUS completions reach DeviceIoControl callers as Win32 errors, so every
// expected error in the tables below is one of these mapped codes, or 0 for success.
constexpr DWORD kGenFailure = ERROR_GEN_FAILURE;         // STATUS_UNSUCCESSFUL
constexpr DWORD kInvalidParameter = ERROR_INVALID_PARAMETER;  // STATUS_INVALID_PARAMETER

// Adds nothing to SensorRig; config, start and send all come from it, and each test starts its own
// device.
class PrivateRequestsTest : public SensorRig {};

TEST_F(PrivateRequestsTest, SizesStatusesAndInformation) {
  simsensor::SimConfig c = config(0x01 /* long entries */, 0, 0);
  start(c);
  // Kept as a reference into c, which lives to the end of the test, for the sensor id comparison
  // after the table.
  const auto& uid = c.uniqueId;
  // One row per request: outLength is the output buffer given to the driver, error the expected
  // Win32 error and information the byte count reported back. The rows pin each size rule.
  // Parameters copy min(outLength, 8), so 64 gives 8. The secure flag needs exactly 1 byte and the
  // sensor id exactly 32, so 31 and 33 both fail. The statistics need at least 5 bytes and report
  // the whole buffer, so 12 gives 12. Sample outcome takes exactly 9 input bytes.
  struct Case {
    const char* name;
    ULONG code;
    std::vector<uint8_t> in;
    DWORD outLength;
    DWORD error;
    DWORD information;
  } cases[] = {
      {"parameters, whole", IOCTL_MOC_GET_PARAMETERS, {}, 8, 0, 8},
      {"parameters, part", IOCTL_MOC_GET_PARAMETERS, {}, 3, 0, 3},
      {"parameters, larger than the record", IOCTL_MOC_GET_PARAMETERS, {}, 64, 0, 8},
      {"parameters, none", IOCTL_MOC_GET_PARAMETERS, {}, 0, 0, 0},
      {"host uuid", IOCTL_MOC_GET_HOST_UUID, {}, 16, 0, 16},
      {"host uuid, larger", IOCTL_MOC_GET_HOST_UUID, {}, 40, 0, 16},
      {"secure flag", IOCTL_MOC_GET_SECURE_FLAG, {}, 1, 0, 1},
      {"secure flag, 2 bytes", IOCTL_MOC_GET_SECURE_FLAG, {}, 2, kGenFailure, 0},
      {"secure flag, none", IOCTL_MOC_GET_SECURE_FLAG, {}, 0, kGenFailure, 0},
      {"sensor id", IOCTL_MOC_GET_SENSOR_ID, {}, 32, 0, 32},
      {"sensor id, 31", IOCTL_MOC_GET_SENSOR_ID, {}, 31, kGenFailure, 0},
      {"sensor id, 33", IOCTL_MOC_GET_SENSOR_ID, {}, 33, kGenFailure, 0},
      {"image size", IOCTL_MOC_SET_IMAGE_SIZE, {0x00, 0x14, 0, 0}, 0, 0, 0},
      {"image size, 3 input bytes", IOCTL_MOC_SET_IMAGE_SIZE, {0x00, 0x14, 0}, 0, kInvalidParameter, 0},
      {"image size, beyond any image", IOCTL_MOC_SET_IMAGE_SIZE, {0xF1, 0xFF, 0xFF, 0xFF}, 0, kGenFailure, 0},
      {"identify stats", IOCTL_MOC_GET_IDENTIFY_STATS, {}, 5, 0, 5},
      {"identify stats, larger", IOCTL_MOC_GET_IDENTIFY_STATS, {}, 12, 0, 12},
      {"identify stats, 4 bytes", IOCTL_MOC_GET_IDENTIFY_STATS, {}, 4, kInvalidParameter, 0},
      {"verify stats", IOCTL_MOC_GET_VERIFY_STATS, {}, 5, 0, 5},
      {"verify stats, none", IOCTL_MOC_GET_VERIFY_STATS, {}, 0, kInvalidParameter, 0},
      {"versions", IOCTL_MOC_GET_VERSIONS, {}, 32, 0, 32},
      {"versions, driver only", IOCTL_MOC_GET_VERSIONS, {}, 8, 0, 8},
      {"versions, larger", IOCTL_MOC_GET_VERSIONS, {}, 48, 0, 32},
      {"feature bits", IOCTL_MOC_GET_FEATURE_BITS, {}, 8, 0, 8},
      {"feature bits, larger", IOCTL_MOC_GET_FEATURE_BITS, {}, 9, 0, 8},
      {"database version, short input", IOCTL_MOC_DATABASE_VERSION, {1, 0, 0, 0}, 5, kInvalidParameter, 0},
      {"database version, short output", IOCTL_MOC_DATABASE_VERSION, {1, 0, 0, 0, 0}, 4, kInvalidParameter, 0},
      {"sample outcome", IOCTL_MOC_SAMPLE_OUTCOME, std::vector<uint8_t>(9, 0), 0, 0, 0},
      {"sample outcome, 8 bytes", IOCTL_MOC_SAMPLE_OUTCOME, std::vector<uint8_t>(8, 0), 0, kInvalidParameter, 0},
      {"sample outcome, 10 bytes", IOCTL_MOC_SAMPLE_OUTCOME, std::vector<uint8_t>(10, 0), 0, kInvalidParameter, 0},
      {"delete templates, none", IOCTL_MOC_DELETE_TEMPLATES, {}, 0, 0, 0},
      {"delete templates, 257", IOCTL_MOC_DELETE_TEMPLATES, std::vector<uint8_t>(257, 1), 0, kInvalidParameter, 0},
      {"match outcome, no input", IOCTL_MOC_MATCH_OUTCOME, {}, 0, kInvalidParameter, 0},
      {"match outcome", IOCTL_MOC_MATCH_OUTCOME, {11}, 0, 0, 0},
      {"duplicate found", IOCTL_MOC_DUPLICATE_FOUND, {}, 0, 0, 0},
      {"enrol capacity", IOCTL_MOC_ENROLL_CAPACITY, {}, 1, 0, 1},
      {"enrol capacity, larger", IOCTL_MOC_ENROLL_CAPACITY, {}, 4, 0, 1},
      {"deactivate", IOCTL_MOC_DEACTIVATE, {}, 0, 0, 0},
      {"flash file, missing", IOCTL_MOC_FLASH_FILE, {'C', ':', '/', 'n', 'o', '.', 'b', 'i', 'n', 0}, 0,
       kInvalidParameter, 0},
      {"flash file, path without its end", IOCTL_MOC_FLASH_FILE, {'C', ':', '/', 'n', 'o'}, 0, kInvalidParameter, 0},
      {"flash file recheck, missing", IOCTL_MOC_FLASH_FILE_RECHECK, {'C', ':', '/', 'x', 0}, 0, kInvalidParameter, 0},
  };
  // All rows share one started device and run in table order. Requests that change state (image
  // size, delete templates, deactivate) therefore come before the later rows and before the byte
  // checks that follow the loop.
  for (const Case& k : cases) {
    // Tags any failing expectation with the row's name.
    SCOPED_TRACE(k.name);
    RigReply r = send(k.code, k.in, k.outLength);
    EXPECT_EQ(r.error, k.error);
    EXPECT_EQ(r.information, k.information);
  }

  // What the copying requests return.
  RigReply parameters = send(IOCTL_MOC_GET_PARAMETERS, {}, 8);
  // Byte 1 is the slot count and byte 2 the long-entry flag set by config's first argument; bytes
  // 4 to 7 are zero, and bytes 0 and 3 are not checked.
  EXPECT_EQ(parameters.out[1], c.slotCount);
  EXPECT_EQ(parameters.out[2], 1) << "long entries";
  EXPECT_EQ(std::vector<uint8_t>(parameters.out.begin() + 4, parameters.out.end()), std::vector<uint8_t>(4, 0));
  RigReply id = send(IOCTL_MOC_GET_SENSOR_ID, {}, 32);
  // The 32 returned bytes are the simulated sensor's unique id unchanged.
  EXPECT_EQ(0, std::memcmp(id.out.data(), uid.data(), 32));
  RigReply bits = send(IOCTL_MOC_GET_FEATURE_BITS, {}, 8);
  EXPECT_EQ(0, std::memcmp(bits.out.data(), c.capability.data(), 8));
  RigReply versions = send(IOCTL_MOC_GET_VERSIONS, {}, 32);
  // Layout of the 32 version bytes: the firmware version at offset 8, block12 at 16 and block11 at
  // 24, so the two blocks appear in the reverse of their numbering. The first 8 bytes, all a
  // "driver only" request receives, are not checked here.
  EXPECT_EQ(0, std::memcmp(versions.out.data() + 8, c.firmwareVersion.data(), 4)) << "information block 10";
  EXPECT_EQ(0, std::memcmp(versions.out.data() + 24, c.block11.data(), 8));
  EXPECT_EQ(0, std::memcmp(versions.out.data() + 16, c.block12.data(), 8));
  RigReply flag = send(IOCTL_MOC_GET_SECURE_FLAG, {}, 1);
  EXPECT_EQ(flag.out[0], 0) << "no secure connection asked for";
  RigReply capacity = send(IOCTL_MOC_ENROLL_CAPACITY, {}, 1);
  EXPECT_EQ(capacity.out[0], 0xFF) << "free slots";
}

// Byte 0 of the input picks the operation, 1 to read and 2 to write, and bytes 1 to 4 carry the
// value. Writing 78 56 34 12 and reading back gives the same bytes in the same order.
TEST_F(PrivateRequestsTest, DatabaseVersionIsKeptInTheRegistry) {
  start(config());
  // The 0xAA filler shows that a read overwrites bytes 1 to 4 with the stored value, zero before
  // any write, rather than echoing the input.
  RigReply before = send(IOCTL_MOC_DATABASE_VERSION, {1, 0xAA, 0xAA, 0xAA, 0xAA}, 5);
  EXPECT_EQ(before.error, 0u);
  EXPECT_EQ(before.information, 5u);
  EXPECT_EQ(std::vector<uint8_t>(before.out.begin() + 1, before.out.end()), std::vector<uint8_t>(4, 0))
      << "nothing written yet";
  EXPECT_EQ(before.out[0], 0) << "byte 0 is not written: it comes back as the system buffer held it";
  EXPECT_EQ(send(IOCTL_MOC_DATABASE_VERSION, {2, 0x78, 0x56, 0x34, 0x12}, 5).error, 0u);
  RigReply after = send(IOCTL_MOC_DATABASE_VERSION, {1, 0, 0, 0, 0}, 5);
  EXPECT_EQ(std::vector<uint8_t>(after.out.begin() + 1, after.out.end()), (std::vector<uint8_t>{0x78, 0x56, 0x34, 0x12}));

  // A key that cannot be opened: the request still succeeds, nothing is written.
  platform::test::faults().arm("WdfDeviceOpenRegistryKey", platform::test::FaultRule::always(),
                               STATUS_ACCESS_DENIED, "UlvarenMocWbdi.dll");
  RigReply blocked = send(IOCTL_MOC_DATABASE_VERSION, {1, 0, 0, 0, 0}, 5);
  EXPECT_EQ(blocked.error, 0u);
  EXPECT_EQ(blocked.information, 5u);
  EXPECT_EQ(std::vector<uint8_t>(blocked.out.begin() + 1, blocked.out.end()), std::vector<uint8_t>(4, 0))
      << "not written";
  // With the key refused, a write still reports success and 5 bytes, so callers cannot tell it was
  // dropped.
  EXPECT_EQ(send(IOCTL_MOC_DATABASE_VERSION, {2, 1, 0, 0, 0}, 5).error, 0u) << "a lost write still succeeds";
  // Removes the fault so the next read reaches the registry; 0x78 from the earlier write proves
  // the write of 1 never landed.
  platform::test::faults().clear();
  after = send(IOCTL_MOC_DATABASE_VERSION, {1, 0, 0, 0, 0}, 5);
  EXPECT_EQ(after.out[1], 0x78) << "the lost write changed nothing";
}

// Five sample checks with purposes 2, 2, 1, 4 and 7. Byte 0 of the identify statistics is expected
// to read 2, matching the two purpose-2 checks, and the verify one 1, matching the single
// purpose-1 check. Purposes 4 and 7 are expected to show in neither byte.
TEST_F(PrivateRequestsTest, StatisticsFollowTheSampleCheckPurposes) {
  start(config());
  for (uint8_t purpose : {2, 2, 1, 4, 7}) send(IOCTL_MOC_CHECK_SAMPLE, {purpose}, 9);
  RigReply identify = send(IOCTL_MOC_GET_IDENTIFY_STATS, {}, 5);
  RigReply verify = send(IOCTL_MOC_GET_VERIFY_STATS, {}, 5);
  EXPECT_EQ(identify.out[0], 2);
  EXPECT_EQ(verify.out[0], 1);
}

}  // namespace
