// Two simulated sensors in one driver host process: their links share the process-wide lock,
// requests to both devices and service calls run at once without interleaving on either wire,
// and removing one device leaves the other's lock in place; the last one takes it away.
#include <atomic>

#include "LinkHostRig.h"
#include "SensorIoLock.h"
#include "kernel32_core.h"

using linkhost::Bytes;
using linkhost::Host;
using linkhost::TestDevice;
using linkhost::ViolationCapture;

namespace {

constexpr ULONG IOCTL_MOC_CHECK_SAMPLE = 0x443010;
constexpr ULONG IOCTL_MOC_GET_TEMPLATE_LIST = 0x443018;
constexpr int kRounds = 25;

struct Worker {
  Host* host;
  TestDevice* device;
  bool service;  // service-link calls instead of requests
  std::atomic<int> failures{0};
};

DWORD WINAPI Traffic(LPVOID parameter) {
  auto* w = static_cast<Worker*>(parameter);
  for (int i = 0; i < kRounds; ++i) {
    if (w->service) {
      UCHAR block[8];
      UCHAR mode = 0xFF;
      if (w->device->service->ReadInfoBlock(12, block, sizeof block) != STATUS_SUCCESS) w->failures++;
      if (w->device->service->ReadOperatingMode(&mode) != STATUS_SUCCESS || mode != 1) w->failures++;
    } else {
      if (w->host->ioctl(*w->device, IOCTL_MOC_GET_TEMPLATE_LIST, {}, 350).status != STATUS_SUCCESS) w->failures++;
      if (w->host->ioctl(*w->device, IOCTL_MOC_CHECK_SAMPLE, {2}, 9).status != STATUS_SUCCESS) w->failures++;
    }
  }
  return 0;
}

TEST(TwoSensors, BothLinksWorkAndNeitherDeletesTheOthersLock) {
  Host host;
  TestDevice& first = host.plug();
  TestDevice& second = host.plug();
  ASSERT_EQ(first.linkStatus, STATUS_SUCCESS);
  ASSERT_EQ(second.linkStatus, STATUS_SUCCESS);
  first.sim->log().clear();
  second.sim->log().clear();

  Worker workers[] = {{&host, &first, false}, {&host, &first, true}, {&host, &second, false}, {&host, &second, true}};
  HANDLE threads[std::size(workers)];
  for (size_t i = 0; i < std::size(workers); ++i) {
    threads[i] = CreateThread(nullptr, 0, Traffic, &workers[i], 0, nullptr);
    ASSERT_NE(threads[i], nullptr);
  }
  for (HANDLE t : threads) {
    EXPECT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0);
    CloseHandle(t);
  }
  for (const Worker& w : workers) EXPECT_EQ(w.failures.load(), 0);
  for (TestDevice* d : {&first, &second}) {
    EXPECT_EQ(d->sim->log().count(0x0E45), static_cast<size_t>(kRounds));
    EXPECT_EQ(d->sim->log().count(0x0845), static_cast<size_t>(kRounds));
    EXPECT_EQ(d->sim->log().count(0x0640), static_cast<size_t>(kRounds));
    EXPECT_EQ(d->sim->log().count(0x0E46), static_cast<size_t>(kRounds));
    for (const auto& x : d->sim->log().exchanges()) EXPECT_TRUE(x.completed) << std::hex << x.code();
    EXPECT_TRUE(d->sim->log().violations().empty());
  }

  // The first device goes: its links are destroyed, the second's keep working under the lock.
  host.remove(first);
  EXPECT_TRUE(first.released);
  EXPECT_EQ(host.ioctl(second, IOCTL_MOC_GET_TEMPLATE_LIST, {}, 350).status, STATUS_SUCCESS);
  UCHAR block[8];
  EXPECT_EQ(second.service->ReadInfoBlock(13, block, sizeof block), STATUS_SUCCESS);

  // The last link takes the lock with it.
  host.remove(second);
  EXPECT_TRUE(second.released);
  ViolationCapture v;
  EnterCriticalSection(&SensorIoLock);
  EXPECT_TRUE(v.saw("after deletion"));
}

}  // namespace
