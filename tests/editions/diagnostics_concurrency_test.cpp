// The image buffer, its size and the enrolment pipe under requests that the parallel default queue
// serves side by side: sizes set, dumps, statistics, records and the pipe opened and closed at
// once, from several threads.
#include <atomic>
#include <filesystem>

#include "SensorRig.h"
#include "platform/pipes_test.h"
#include "platform/win32_services_test.h"

namespace {

using Bytes = std::vector<uint8_t>;

class DiagnosticsConcurrencyTest : public SensorRig {};

struct Worker {
  HANDLE handle;
  std::vector<std::pair<ULONG, Bytes>> requests;
  std::atomic<int>* failures;
};

DWORD WINAPI RunRequests(LPVOID parameter) {
  auto* w = static_cast<Worker*>(parameter);
  for (int round = 0; round < 25; ++round)
    for (const auto& [code, in] : w->requests) {
      uint8_t out[8] = {};
      DWORD n = 0;
      const DWORD outLength = code == IOCTL_MOC_GET_IDENTIFY_STATS || code == IOCTL_MOC_GET_VERIFY_STATS ? 5 : 0;
      if (!DeviceIoControl(w->handle, code, const_cast<uint8_t*>(in.data()), static_cast<DWORD>(in.size()),
                           outLength != 0 ? out : nullptr, outLength, &n, nullptr) &&
          GetLastError() != ERROR_GEN_FAILURE)
        (*w->failures)++;
    }
  return 0;
}

TEST_F(DiagnosticsConcurrencyTest, ImageBufferAndPipeChangeUnderOneLock) {
  char root[] = "/tmp/kva-diagc-XXXXXX";
  ASSERT_NE(mkdtemp(root), nullptr);
  ASSERT_TRUE(platform::test::files().setStateRoot(root));
  start(config());
  sim->faults().captureStatuses({3, 0});
  RigCapture& c = capture(WINBIO_PURPOSE_ENROLL);
  ASSERT_EQ(result(c), 0u);
  ASSERT_EQ(send(IOCTL_MOC_ENROLL_PIPE, {1}).error, 0u);
  auto client = platform::test::pipes().connect("\\\\.\\pipe\\EnrollRecordPipe");

  std::atomic<int> failures{0};
  const Bytes size5120 = {0x00, 0x14, 0, 0}, size100 = {100, 0, 0, 0};
  Worker workers[] = {
      {syncHandle, {{IOCTL_MOC_SET_IMAGE_SIZE, size5120}, {IOCTL_MOC_SET_IMAGE_SIZE, size100}}, &failures},
      {syncHandle, {{IOCTL_MOC_DUMP_IMAGE, {1, 0, 0, 0, 0}}, {IOCTL_MOC_GET_VERIFY_STATS, {}}}, &failures},
      {syncHandle, {{IOCTL_MOC_SAMPLE_OUTCOME, Bytes(9, 0)}, {IOCTL_MOC_GET_IDENTIFY_STATS, {}}}, &failures},
      {syncHandle, {{IOCTL_MOC_ENROLL_PIPE, {2}}, {IOCTL_MOC_ENROLL_PIPE, {1}}}, &failures},
  };
  std::vector<HANDLE> threads;
  for (Worker& w : workers) threads.push_back(CreateThread(nullptr, 0, RunRequests, &w, 0, nullptr));
  for (HANDLE t : threads) {
    EXPECT_EQ(WaitForSingleObject(t, 60000), WAIT_OBJECT_0);
    CloseHandle(t);
  }
  EXPECT_EQ(failures.load(), 0);
  // Whatever order they ran in, every record on the pipe was whole.
  if (client) {
    while (auto m = client->readMessage()) EXPECT_TRUE(m->size() == 15 || m->size() == 115 || m->size() == 5135);
  }
  std::filesystem::remove_all(root);
}

}  // namespace
