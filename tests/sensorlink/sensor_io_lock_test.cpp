// The process-wide sensor lock: exchanges of several threads and links never interleave on the
// wire, and the lock lives from its first user to its last, so that two sensors in one host
// process keep a working lock.
#include <atomic>

#include "SensorLinkRig.h"
#include "kernel32_core.h"

using linktest::Rig;
using linktest::ViolationCapture;

namespace {

struct Worker {
  CSensorCommand* command;
  int kind;
  int rounds;
  std::atomic<int> failures{0};
};

// Each kind runs a different exchange shape: data IN, data OUT, no data, a vendor request.
DWORD WINAPI Exchanges(LPVOID parameter) {
  auto* w = static_cast<Worker*>(parameter);
  uint8_t buffer[350];
  uint8_t nonce[32] = {};
  uint8_t reply[74];
  for (int i = 0; i < w->rounds; ++i) {
    NTSTATUS s = STATUS_SUCCESS;
    switch (w->kind) {
      case 0: s = w->command->GetCaptureStatus(2, buffer, 5, nullptr); break;
      case 1: s = w->command->SecureMatch(nonce, 32, reply, 74, nullptr); break;
      case 2: s = w->command->ReadTemplateList(buffer, sizeof buffer, nullptr); break;
      case 3: s = w->command->ControlTransfer(0xC0, 0x07, 13, 0, 8, buffer, 8); break;
    }
    if (!NT_SUCCESS(s)) w->failures++;
  }
  return 0;
}

TEST(SensorIoLock, ThreadsOfTwoLinksNeverInterleaveOnTheWire) {
  Rig rig;
  rig.link();
  // A second transport and command object on the same device, as the service link has.
  CUsbTransport serviceTransport(linktest::lastUsbDevice());
  ASSERT_EQ(serviceTransport.SelectPipes(), STATUS_SUCCESS);
  CSensorCommand service(&serviceTransport);

  constexpr int kRounds = 40;
  Worker workers[] = {{rig.command.get(), 0, kRounds}, {rig.command.get(), 1, kRounds},
                      {&service, 2, kRounds}, {&service, 3, kRounds}};
  HANDLE threads[std::size(workers)];
  for (size_t i = 0; i < std::size(workers); ++i) {
    threads[i] = CreateThread(nullptr, 0, Exchanges, &workers[i], 0, nullptr);
    ASSERT_NE(threads[i], nullptr);
  }
  for (HANDLE t : threads) {
    EXPECT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0);
    CloseHandle(t);
  }
  for (const Worker& w : workers) EXPECT_EQ(w.failures.load(), 0) << "kind " << w.kind;
  // Secure match is two exchanges per round.
  EXPECT_EQ(rig.sim().log().exchanges().size(), static_cast<size_t>(kRounds * 4));
  EXPECT_EQ(rig.sim().log().vendorRequests().size(), static_cast<size_t>(kRounds));
  for (const auto& x : rig.sim().log().exchanges()) EXPECT_TRUE(x.completed) << std::hex << x.code();
  EXPECT_TRUE(rig.sim().log().violations().empty()) << rig.sim().log().violations().front().text;
}

TEST(SensorIoLock, InitialisedByTheFirstUserDeletedByTheLast) {
  SensorIoLockInitialize();
  void* lock = SensorIoLock.DebugInfo;
  EnterCriticalSection(&SensorIoLock);
  SensorIoLockInitialize();  // a second link while the first one exchanges
  EXPECT_EQ(SensorIoLock.DebugInfo, lock) << "not initialised again";
  EXPECT_EQ(SensorIoLock.RecursionCount, 1) << "the holder still holds it";
  LeaveCriticalSection(&SensorIoLock);

  SensorIoLockDelete();
  {
    ViolationCapture v;
    EnterCriticalSection(&SensorIoLock);
    LeaveCriticalSection(&SensorIoLock);
    EXPECT_EQ(v.count(), 0u) << "still usable by the remaining user";
  }
  SensorIoLockDelete();
  SensorIoLockDelete();  // unmatched: ignored
  ViolationCapture v;
  EnterCriticalSection(&SensorIoLock);
  EXPECT_TRUE(v.saw("after deletion")) << "gone with its last user";
}

TEST(SensorIoLock, SecondSensorKeepsWorkingWhenTheFirstLinkGoes) {
  Rig rig;
  auto first = simsensor::SimSensor::create();
  auto second = simsensor::SimSensor::create();
  rig.plug(first);
  auto transport1 = std::make_unique<CUsbTransport>(linktest::lastUsbDevice());
  ASSERT_EQ(transport1->SelectPipes(), STATUS_SUCCESS);
  SensorIoLockInitialize();
  auto command1 = std::make_unique<CSensorCommand>(transport1.get());
  rig.plug(second);
  CUsbTransport transport2(linktest::lastUsbDevice());
  ASSERT_EQ(transport2.SelectPipes(), STATUS_SUCCESS);
  SensorIoLockInitialize();
  CSensorCommand command2(&transport2);

  uint8_t status[5];
  EXPECT_EQ(command1->GetCaptureStatus(1, status, 5, nullptr), STATUS_SUCCESS);
  // The first link goes: its lock use ends first, then its objects.
  SensorIoLockDelete();
  command1.reset();
  transport1.reset();
  {
    ViolationCapture v;
    EXPECT_EQ(command2.GetCaptureStatus(1, status, 5, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(v.count(), 0u);
  }
  SensorIoLockDelete();
  EXPECT_EQ(first->log().count(0x0645), 1u);
  EXPECT_EQ(second->log().count(0x0645), 1u);
}

}  // namespace
