// The service host with the real adapter deliverables, side by side, on a driver edition with the
// simulated sensor: loading, attach in the service's order, what the engine learns from the
// driver, a real capture record accepted by the engine, unloading, and how the host compares
// identities.
#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "EndpointRig.h"
#include "MocIoctl.h"
#include "StackRig.h"
#include "platform/service_host.h"
#include "platform/trace_test.h"

namespace {

using platform::hosts::AdapterResults;
using platform::hosts::ServiceHost;
using platform::hosts::ServicePipeline;

struct Edition {
  const char* deliverable;
  const char* loadName;
};
constexpr Edition kAdapterEditions[] = {{"TarnwickMocAdapter", "TarnwickMocAdapter.dll"},
                                        {"CorvantaMocAdapter", "CorvantaMocAdapter.dll"},
                                        {"OskoryMocAdapter", "OskoryMocAdapter.dll"},
                                        {"MorvistaneMocAdapter", "MorvistaneMocAdapter.dll"}};

class ServiceHostTest : public ::testing::Test {
 protected:
  void SetUp() override { platform::test::clearTraces(); }
  void TearDown() override {
    units.clear();
    for (auto& host : hosts) host->unload();
  }
  ServiceHost& load(const Edition& e) {
    hosts.push_back(std::make_unique<ServiceHost>());
    EXPECT_EQ(hosts.back()->load(platform::hosts::deliverablePath(e.deliverable), e.loadName), S_OK)
        << e.deliverable;
    return *hosts.back();
  }

  StackRig stack;  // outlives the hosts
  std::vector<std::unique_ptr<ServiceHost>> hosts;
  std::vector<std::unique_ptr<ServicePipeline>> units;
};

// What the engine takes from the driver: the hash of its sensor identifier and the samples per
// enrolment of its parameters.
TEST_F(ServiceHostTest, FourAdapterEditionsAttachSideBySide) {
  stack.start();
  std::vector<uint8_t> id(32), parameters(8);
  ASSERT_TRUE(stack.request(IOCTL_MOC_GET_SENSOR_ID, {}, id));
  ASSERT_TRUE(stack.request(IOCTL_MOC_GET_PARAMETERS, {}, parameters));
  const std::string prefix = Sha256Text(id);

  for (const Edition& e : kAdapterEditions) {
    ServiceHost& host = load(e);
    units.push_back(host.openPipeline());
    ASSERT_NE(units.back(), nullptr) << e.deliverable;
  }
  for (size_t i = 0; i < units.size(); ++i) {
    SCOPED_TRACE(kAdapterEditions[i].deliverable);
    ServicePipeline& unit = *units[i];
    AdapterResults attached = unit.attach();
    EXPECT_EQ(attached.engine, S_OK);
    // The sensor and storage roles answer as far as they are built; the host keeps a role attached
    // exactly when its attach succeeded.
    EXPECT_TRUE(unit.attached(WINBIO_ADAPTER_TYPE_ENGINE));
    EXPECT_EQ(unit.attached(WINBIO_ADAPTER_TYPE_SENSOR), SUCCEEDED(attached.sensor));
    EXPECT_EQ(unit.attached(WINBIO_ADAPTER_TYPE_STORAGE), SUCCEEDED(attached.storage));
    EXPECT_EQ(unit.pipeline()->EngineHandle, INVALID_HANDLE_VALUE);
    EXPECT_EQ(unit.pipeline()->SensorInterface->Attach, hosts[i]->sensorInterface()->Attach);

    SIZE_T hint = 0;
    EXPECT_EQ(unit.run([&](PWINBIO_PIPELINE p) { return p->EngineInterface->QuerySampleHint(p, &hint); }), S_OK);
    EXPECT_EQ(hint, static_cast<SIZE_T>(static_cast<UCHAR>(parameters[0] - 1)));
    EXPECT_FALSE(platform::test::traces(platform::test::TraceFilter()
                                            .inModule(kAdapterEditions[i].loadName)
                                            .withFirstArgument(prefix))
                     .empty())
        << "each adapter traces under its own name, led by the sensor id's hash";
  }
  // Each edition has tables of its own.
  for (size_t i = 1; i < hosts.size(); ++i) EXPECT_NE(hosts[i]->engineInterface(), hosts[0]->engineInterface());

  for (auto& unit : units) {
    const bool sensorAttached = unit->attached(WINBIO_ADAPTER_TYPE_SENSOR);
    const bool storageAttached = unit->attached(WINBIO_ADAPTER_TYPE_STORAGE);
    AdapterResults detached = unit->teardown();
    EXPECT_EQ(detached.engine, S_OK);
    EXPECT_EQ(unit->pipeline()->EngineContext, nullptr);
    // Only attached roles are detached.
    EXPECT_EQ(detached.sensor == S_FALSE, !sensorAttached);
    EXPECT_EQ(detached.storage == S_FALSE, !storageAttached);
  }
}

TEST_F(ServiceHostTest, EngineAcceptsARealCaptureRecord) {
  stack.start();
  ServiceHost& host = load(kAdapterEditions[2]);
  units.push_back(host.openPipeline());
  ASSERT_NE(units.back(), nullptr);
  ServicePipeline& unit = *units.back();
  ASSERT_EQ(unit.attach().engine, S_OK);

  struct {
    const char* name;
    uint8_t sampleStatus;
    HRESULT result;
    ULONG rejectDetail;
  } cases[] = {{"good sample", 0, S_OK, 0}, {"sensor status 12", 12, WINBIO_E_BAD_CAPTURE, 8}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    simsensor::Touch touch;
    touch.finger = "right index";
    touch.sampleStatus = c.sampleStatus;
    std::vector<uint8_t> record = stack.captureRecord(touch);
    ASSERT_EQ(record.size(), 161u);
    ULONG detail = 0xEEEE;
    HRESULT hr = unit.run([&](PWINBIO_PIPELINE p) {
      return p->EngineInterface->AcceptSampleData(p, reinterpret_cast<PWINBIO_BIR>(record.data() + kCaptureRecordBir),
                                                  kCaptureRecordBirSize, WINBIO_PURPOSE_IDENTIFY, &detail);
    });
    EXPECT_EQ(hr, c.result);
    EXPECT_EQ(detail, c.rejectDetail);
  }
}

TEST_F(ServiceHostTest, WhatCannotBeLoadedOrOpened) {
  ServiceHost missing;
  EXPECT_TRUE(FAILED(missing.load(platform::hosts::deliverablePath("NoSuchAdapter"), "NoSuchAdapter.dll")));
  EXPECT_FALSE(missing.loaded());
  EXPECT_EQ(missing.openPipeline(), nullptr);

  // A driver deliverable has none of the adapter's exports.
  ServiceHost driver;
  EXPECT_TRUE(FAILED(driver.load(platform::hosts::deliverablePath("OskoryMocWbdi"), "OskoryMocWbdi.dll")));
  EXPECT_FALSE(driver.loaded());

  // Without a reader interface there is no pipeline to open.
  ServiceHost& host = load(kAdapterEditions[0]);
  EXPECT_EQ(host.openPipeline(), nullptr);
  EXPECT_FALSE(host.events().empty());
}

// How the commit tells a finger enrolled again as asked from one enrolled as another's: the
// engine hands a SID back in its 28-byte field, padded with zeros.
TEST(SameIdentityTest, TypesValuesAndSidLengths) {
  auto sid = [](std::initializer_list<uint8_t> bytes, ULONG size) {
    WINBIO_IDENTITY id = {};
    id.Type = WINBIO_ID_TYPE_SID;
    id.Value.AccountSid.Size = size;
    std::copy(bytes.begin(), bytes.end(), id.Value.AccountSid.Data);
    return id;
  };
  auto guid = [](uint32_t data1) {
    WINBIO_IDENTITY id = {};
    id.Type = WINBIO_ID_TYPE_GUID;
    id.Value.TemplateGuid.Data1 = data1;
    return id;
  };
  auto secure = [](uint8_t first) {
    WINBIO_IDENTITY id = {};
    id.Type = WINBIO_ID_TYPE_SECURE_ID;
    id.Value.SecureId[0] = first;
    return id;
  };
  const WINBIO_IDENTITY alice = sid({1, 1, 0, 0, 0, 0, 0, 5, 0x20, 0x02, 0, 1}, 12);
  struct {
    const char* name;
    WINBIO_IDENTITY a, b;
    bool same;
  } cases[] = {
      {"the same SID", alice, alice, true},
      {"the same SID in a wider field", alice, sid({1, 1, 0, 0, 0, 0, 0, 5, 0x20, 0x02, 0, 1}, 28), true},
      {"another sub-authority", alice, sid({1, 1, 0, 0, 0, 0, 0, 5, 0x20, 0x02, 0, 2}, 12), false},
      {"more sub-authorities", alice, sid({1, 2, 0, 0, 0, 0, 0, 5, 0x20, 0x02, 0, 1, 0, 0, 0, 0}, 16), false},
      {"a SID longer than its field", sid({1, 2, 0, 0, 0, 0, 0, 5, 0x20, 0x02, 0, 1}, 12),
       sid({1, 2, 0, 0, 0, 0, 0, 5, 0x20, 0x02, 0, 1}, 12), false},
      {"a SID of another revision", sid({2, 1, 0, 0, 0, 0, 0, 5, 0x20, 0x02, 0, 1}, 12),
       sid({2, 1, 0, 0, 0, 0, 0, 5, 0x20, 0x02, 0, 1}, 12), false},
      {"a SID field too large", sid({1, 1}, 69), sid({1, 1}, 69), false},
      {"the same GUID", guid(7), guid(7), true},
      {"another GUID", guid(7), guid(8), false},
      {"the same secure identity", secure(3), secure(3), true},
      {"another secure identity", secure(3), secure(4), false},
      {"another type", guid(0), secure(0), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(platform::hosts::SameIdentity(c.a, c.b), c.same);
    EXPECT_EQ(platform::hosts::SameIdentity(c.b, c.a), c.same);
  }
}

}  // namespace
