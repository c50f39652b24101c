// The edition channels share the sensor with the driver's other traffic: each of their exchanges
// takes the sensor lock on its own, so the capture-wait thread's polls fall between the records of
// a secure request without mixing up either; and the crypto library's other users in the process
// keep working while requests come and go.
#include <atomic>
#include <thread>

#include "CryptoLibraryUse.h"
#include "SensorRig.h"
#include "sdcpcli.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint16_t kCaptureStatus = 0x0645;

class ChannelConcurrencyTest : public SensorRig {
 protected:
  void TearDown() override {
    if (sim) {
      EXPECT_TRUE(sim->log().violations().empty());
    }
    SensorRig::TearDown();
  }
};

TEST_F(ChannelConcurrencyTest, SecureRequestsBesideACaptureAndTheCryptoClient) {
  simsensor::SimConfig c;
  c.idVendor = 0x2F10;
  start(c, "CorvantaMocWbdi", "CorvantaMocWbdi.dll");
  // The capture stays busy for a while (status 3 keeps the device at full power), then finishes.
  std::vector<uint8_t> states(60, 3);
  states.push_back(0);
  sim->faults().captureStatuses(states);
  RigCapture& pending = capture();

  // Another user of the crypto library works on its own thread all along.
  std::atomic<bool> stop{false};
  std::atomic<int> clientFailures{0};
  std::atomic<int> clientRuns{0};
  std::thread client([&] {
    Bytes host(97), device(97), secret(32);
    while (!stop.load()) {
      if (sdcpcli_keygen(host.data()) != 0 || sdcpcli_keygen(device.data()) != 0 ||
          sdcpcli_ecdh(device.data(), 65, host.data() + 65, 32, secret.data(), secret.size()) != 0)
        clientFailures++;
      clientRuns++;
    }
  });

  // Handshakes that fail with pauses stretch the requests over the capture's polls.
  const platform::core::Ticks begin = platform::core::now();
  sim->editState([](simsensor::SimState& s) { s.channelFaults.tls.fatalAlert = true; });
  EXPECT_NE(complete(IOCTL_MOC_SECURE_READ_BYTE, {0}, 1).status, STATUS_SUCCESS);
  const platform::core::Ticks end = platform::core::now();
  sim->editState([](simsensor::SimState& s) { s.channelFaults.tls.fatalAlert = false; });
  for (int i = 0; i < 4; ++i) {
    auto r = complete(IOCTL_MOC_SECURE_READ_BLOCK, {0}, 32);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.information, 32u);
  }
  while (clientRuns.load() < 3) std::this_thread::yield();
  stop = true;
  client.join();
  EXPECT_EQ(clientFailures.load(), 0);

  size_t pollsDuring = 0;
  for (const auto& e : sim->log().commands(kCaptureStatus))
    if (e.time > begin && e.time < end) ++pollsDuring;
  EXPECT_GT(pollsDuring, 0u) << "the capture polled between the records of the secure request";
  EXPECT_EQ(result(pending), 0u) << "and its capture finished";
  EXPECT_EQ(CryptoLibraryUsers(), 0u);
}

}  // namespace
