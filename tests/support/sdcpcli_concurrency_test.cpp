// The PSA Crypto library is one per process and is neither initialised nor given key slots safely
// from several threads at once: the crypto client initialises it once and runs one agreement at a
// time, across every copy of the client that the process holds.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <array>
#include <thread>
#include <vector>

#include "sdcpcli.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Probe {
  explicit Probe(const char* path) : handle(dlopen(path, RTLD_NOW | RTLD_LOCAL)) {
    if (handle == nullptr) return;
    ecdh = reinterpret_cast<int32_t (*)(const uint8_t*, const uint8_t*, uint8_t*)>(dlsym(handle, "probe_ecdh"));
  }
  ~Probe() {
    if (handle != nullptr) dlclose(handle);
  }
  void* handle;
  int32_t (*ecdh)(const uint8_t*, const uint8_t*, uint8_t*) = nullptr;
};

struct Party {
  Bytes pair = Bytes(97);
};

// Many agreements on many threads, started together, through two module copies of the client and
// this executable's own: the library's first use among them. Every secret equals the one computed
// afterwards on one thread.
TEST(CryptoClientConcurrency, AgreementsOnManyThreadsThroughEveryCopy) {
  Probe one(PROBE_1), two(PROBE_2);
  ASSERT_NE(one.handle, nullptr) << dlerror();
  ASSERT_NE(two.handle, nullptr) << dlerror();
  ASSERT_NE(one.ecdh, nullptr);
  ASSERT_NE(two.ecdh, nullptr);

  constexpr size_t kThreads = 12;
  constexpr size_t kRounds = 20;
  std::vector<Party> hosts(kThreads), devices(kThreads);
  for (size_t i = 0; i < kThreads; ++i) {
    ASSERT_EQ(sdcpcli_keygen(hosts[i].pair.data()), 0);
    ASSERT_EQ(sdcpcli_keygen(devices[i].pair.data()), 0);
  }
  std::vector<std::array<Bytes, kRounds>> secrets(kThreads);
  std::vector<int32_t> failures(kThreads, 0);
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (size_t t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      for (size_t r = 0; r < kRounds; ++r) {
        Bytes secret(32);
        const uint8_t* peer = devices[t].pair.data();
        const uint8_t* own = hosts[t].pair.data() + 65;
        int32_t ret = t % 3 == 0   ? one.ecdh(peer, own, secret.data())
                      : t % 3 == 1 ? two.ecdh(peer, own, secret.data())
                                   : sdcpcli_ecdh(peer, 65, own, 32, secret.data(), 32);
        if (ret != 0) failures[t]++;
        secrets[t][r] = secret;
      }
    });
  }
  go = true;
  for (auto& th : threads) th.join();
  for (size_t t = 0; t < kThreads; ++t) {
    SCOPED_TRACE(t);
    EXPECT_EQ(failures[t], 0);
    Bytes expected(32);
    ASSERT_EQ(sdcpcli_ecdh(hosts[t].pair.data(), 65, devices[t].pair.data() + 65, 32, expected.data(), 32), 0);
    for (const Bytes& s : secrets[t]) EXPECT_EQ(s, expected);
  }
}

}  // namespace
