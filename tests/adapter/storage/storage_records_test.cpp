// Record add and delete, the queries and the result set, on a scripted sensor: the exact bytes a
// record is stored as, capacity and duplicates, the slots deleted with the records, each query
// policy, walking a result set, and records whose lengths do not fit their fields.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "StorageAdapter.h"
#include "StorageSlotFixture.h"
#include "platform/console_session.h"
#include "platform/win32_test.h"
#include "sdcpcli_sha256.h"

namespace {

using namespace storage_test;

WINBIO_IDENTITY SecureId(uint8_t seed) {
  WINBIO_IDENTITY id{};
  id.Type = WINBIO_ID_TYPE_SECURE_ID;
  for (int i = 0; i < 32; ++i) id.Value.SecureId[i] = static_cast<UCHAR>(seed + i);
  return id;
}
WINBIO_IDENTITY Sid(uint8_t seed, ULONG size = 28) {
  WINBIO_IDENTITY id{};
  id.Type = WINBIO_ID_TYPE_SID;
  id.Value.AccountSid.Size = size;
  for (ULONG i = 0; i < size && i < sizeof id.Value.AccountSid.Data; ++i)
    id.Value.AccountSid.Data[i] = static_cast<UCHAR>(seed ^ (i * 3));
  return id;
}
WINBIO_IDENTITY Guid(uint8_t seed) {
  WINBIO_IDENTITY id{};
  id.Type = WINBIO_ID_TYPE_GUID;
  id.Value.TemplateGuid = {0x01020304u + seed, 0x0506, 0x0708, {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, seed}};
  return id;
}
WINBIO_IDENTITY Wildcard(ULONG value = WINBIO_IDENTITY_WILDCARD) {
  WINBIO_IDENTITY id{};
  id.Type = WINBIO_ID_TYPE_WILDCARD;
  id.Value.Wildcard = value;
  return id;
}

Bytes Sha256(const Bytes& bytes) {
  Bytes hash(32);
  EXPECT_EQ(sdcpcli_sha256(bytes.data(), bytes.size(), hash.data(), hash.size()), 0);
  return hash;
}
Bytes SecureIdBytes(const WINBIO_IDENTITY& id) { return Bytes(id.Value.SecureId, id.Value.SecureId + 32); }
Bytes SidBytes(const WINBIO_IDENTITY& id) {
  return Bytes(id.Value.AccountSid.Data, id.Value.AccountSid.Data + id.Value.AccountSid.Size);
}
// A GUID in the stored order: Data1, Data2, Data3 most significant byte first, then Data4.
Bytes GuidBytes(const WINBIO_IDENTITY& id) {
  const GUID& g = id.Value.TemplateGuid;
  Bytes b = {static_cast<uint8_t>(g.Data1 >> 24), static_cast<uint8_t>(g.Data1 >> 16), static_cast<uint8_t>(g.Data1 >> 8),
             static_cast<uint8_t>(g.Data1),       static_cast<uint8_t>(g.Data2 >> 8),  static_cast<uint8_t>(g.Data2),
             static_cast<uint8_t>(g.Data3 >> 8),  static_cast<uint8_t>(g.Data3)};
  b.insert(b.end(), g.Data4, g.Data4 + 8);
  return b;
}

// A record as this test expects it, field by field at the layout's offsets.
struct Expected {
  bool longForm = false;
  uint8_t kind = 0, subFactor = 0;
  Bytes identity;  // stored form; its size is IdentityLength
  Bytes accountSid = Bytes(28, 0);
  std::vector<uint32_t> index;
  Bytes templ, payload;
};
Bytes ExpectedRecord(const Expected& e) {
  Bytes r(1024, 0);
  r[0] = e.longForm ? 17 : 16;
  r[1] = e.longForm ? 157 : 124;
  if (e.longForm) std::copy(kHostUuid.begin(), kHostUuid.end(), r.begin() + 3);
  r[19] = 1;
  r[20] = e.kind;
  r[21] = e.subFactor;
  r[22] = static_cast<uint8_t>(e.identity.size());
  std::copy(e.identity.begin(), e.identity.end(), r.begin() + 23);
  r[55] = static_cast<uint8_t>(e.accountSid.size());
  std::copy(e.accountSid.begin(), e.accountSid.end(), r.begin() + 56);
  r[84] = static_cast<uint8_t>(e.index.size());
  for (size_t i = 0; i < e.index.size(); ++i)
    for (int b = 0; b < 4; ++b) r[85 + 4 * i + b] = static_cast<uint8_t>(e.index[i] >> (24 - 8 * b));
  r[101] = static_cast<uint8_t>(e.templ.size());
  std::copy(e.templ.begin(), e.templ.end(), r.begin() + 102);
  r[122] = static_cast<uint8_t>(e.payload.size());
  std::copy(e.payload.begin(), e.payload.end(), r.begin() + 123);
  if (e.longForm) {
    r[143] = 32;
    std::copy(kSensorId.begin(), kSensorId.end(), r.begin() + 144);
  }
  return r;
}
// A record of this host (long form) or in use (short form) as the adapter would store it.
Bytes StoredRecord(bool longForm, uint8_t kind, uint8_t subFactor, const Bytes& identity, const Bytes& accountSid = {}) {
  Expected e;
  e.longForm = longForm, e.kind = kind, e.subFactor = subFactor, e.identity = identity;
  if (!accountSid.empty()) e.accountSid = accountSid;
  return ExpectedRecord(e);
}

class StorageRecordsTest : public StorageSlotTest {
 protected:
  void TearDown() override {
    platform::test::setOsProfile({});
    platform::test::consoleSession().reset();
    StorageSlotTest::TearDown();
  }
  // Attach in the mode, the main file holding `records` at DatabasePath.
  void database(uint8_t slots, uint8_t longEntries, const std::vector<Bytes>& records, uint8_t capability1 = 0,
                uint8_t hashed = 0) {
    script(slots, longEntries, capability1);
    if (hashed != 0)
      endpoint().answer(IOCTL_MOC_GET_PARAMETERS, FakeEndpoint::bytes({13, slots, longEntries, hashed, 0, 0, 0, 0}));
    endpoint().answer(IOCTL_MOC_GET_SECURE_FLAG, FakeEndpoint::bytes({0}));
    ASSERT_EQ(attach(), S_OK);
    put(kMainFile, MainFileOf(records));
    setDatabasePath(kMainFile);
  }
  HRESULT add(WINBIO_IDENTITY identity, uint8_t subFactor, Bytes payload = {}, std::vector<ULONG> index = {},
              Bytes templ = {}) {
    WINBIO_STORAGE_RECORD r{};
    r.Identity = &identity;
    r.SubFactor = subFactor;
    r.IndexVector = index.empty() ? nullptr : index.data();
    r.IndexElementCount = index.size();
    r.TemplateBlob = templ.empty() ? nullptr : templ.data();
    r.TemplateBlobSize = templ.size();
    r.PayloadBlob = payload.empty() ? nullptr : payload.data();
    r.PayloadBlobSize = payload.size();
    return storage()->AddRecord(pipeline(), &r);
  }
  HRESULT remove(WINBIO_IDENTITY identity, uint8_t subFactor) {
    return storage()->DeleteRecord(pipeline(), &identity, subFactor);
  }
  HRESULT query(WINBIO_IDENTITY identity, uint8_t subFactor) {
    return storage()->QueryBySubject(pipeline(), &identity, subFactor);
  }
  SIZE_T count() {
    SIZE_T n = 99;
    HRESULT hr = storage()->GetRecordCount(pipeline(), &n);
    return SUCCEEDED(hr) ? n : 0;
  }
  // Every record of the result set, walked from the first, as (identity type, subfactor, payload).
  struct Walked {
    ULONG type;
    UCHAR subFactor;
    Bytes identity;
    Bytes payload;
    bool operator==(const Walked&) const = default;
  };
  std::vector<Walked> walk() {
    std::vector<Walked> out;
    if (storage()->FirstRecord(pipeline()) != S_OK) return out;
    do {
      WINBIO_STORAGE_RECORD r{};
      if (storage()->GetCurrentRecord(pipeline(), &r) != S_OK || r.Identity == nullptr) break;
      Walked w{r.Identity->Type, r.SubFactor, {}, Bytes(r.PayloadBlob, r.PayloadBlob + r.PayloadBlobSize)};
      if (r.Identity->Type == WINBIO_ID_TYPE_SECURE_ID) w.identity = SecureIdBytes(*r.Identity);
      if (r.Identity->Type == WINBIO_ID_TYPE_SID) w.identity = SidBytes(*r.Identity);
      if (r.Identity->Type == WINBIO_ID_TYPE_GUID) w.identity = GuidBytes(*r.Identity);
      out.push_back(w);
    } while (storage()->NextRecord(pipeline()) == S_OK);
    return out;
  }
};

// ---- Add ----

TEST_F(StorageRecordsTest, AddStoresTheRecordByIdentityType) {
  const WINBIO_IDENTITY secure = SecureId(0x40), sid = Sid(0x21), guid = Guid(7);
  const Bytes payload = {0xD0, 0xD1, 0xD2, 0xD3, 0xD4};
  struct Case {
    const char* name;
    uint8_t longEntries, hashed;
    WINBIO_IDENTITY identity;
    SIZE_T indexElements;
    Expected expected;
  } cases[] = {
      {"secure id, short entries", 0, 0, secure, 0, {false, 1, 3, SecureIdBytes(secure), Bytes{}, {}, {}, payload}},
      {"secure id, long entries, hashed", 1, 1, secure, 0,
       {true, 1, 3, Sha256(SecureIdBytes(secure)), Bytes{}, {}, {}, payload}},
      {"SID: the account is the SID itself", 0, 0, sid, 0, {false, 0, 3, SidBytes(sid), SidBytes(sid), {}, {}, payload}},
      {"GUID, most significant bytes first", 1, 0, guid, 0, {true, 2, 3, GuidBytes(guid), Bytes{}, {}, {}, payload}},
      {"wildcard: no identity, no blobs", 0, 0, Wildcard(), 0, {false, 0, 3, {}, {}, {}, {}, {}}},
      {"index elements and a template", 0, 0, secure, 2,
       {false, 1, 3, SecureIdBytes(secure), Bytes{}, {0x11223344, 0xA0B0C0D0}, {0xEE, 0xEF}, payload}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    database(10, c.longEntries, {}, 0, c.hashed);
    context().IndexElementCount = static_cast<ULONG>(c.indexElements);
    endpoint().clearRequests();
    std::vector<ULONG> index(c.expected.index.begin(), c.expected.index.end());
    ASSERT_EQ(add(c.identity, 3, payload, index, c.expected.templ), S_OK);
    Expected e = c.expected;
    if (c.identity.Type == WINBIO_ID_TYPE_WILDCARD) e.accountSid.clear();
    EXPECT_EQ(mainRecords(), std::vector<Bytes>{ExpectedRecord(e)});
    EXPECT_TRUE(deletedSlots().empty()) << "a good add leaves the sensor alone";
    EXPECT_TRUE(context().KeptHeader.empty() && context().KeptTrailer.empty());
    ASSERT_EQ(detach(), S_OK);
  }
}

TEST_F(StorageRecordsTest, AddChecksItsArgumentsBeforeTheFile) {
  UCHAR blob[21] = {};
  ULONG index[5] = {};
  WINBIO_IDENTITY secure = SecureId(1);
  struct Case {
    const char* name;
    WINBIO_STORAGE_RECORD record;
    ULONG databaseIndexElements;
    HRESULT result;
  } cases[] = {
      {"no identity", {nullptr, 1, nullptr, 0, nullptr, 0, nullptr, 0}, 0, E_POINTER},
      {"template size without a template", {&secure, 1, nullptr, 0, nullptr, 4, nullptr, 0}, 0, E_INVALIDARG},
      {"payload size without a payload", {&secure, 1, nullptr, 0, nullptr, 0, nullptr, 4}, 0, E_INVALIDARG},
      {"payload of 21 bytes", {&secure, 1, nullptr, 0, nullptr, 0, blob, 21}, 0, E_INVALIDARG},
      {"template of 21 bytes", {&secure, 1, nullptr, 0, blob, 21, nullptr, 0}, 0, E_INVALIDARG},
      {"one element for a database of none", {&secure, 1, index, 1, nullptr, 0, nullptr, 0}, 0,
       WINBIO_E_DATABASE_BAD_INDEX_VECTOR},
      {"elements without a vector", {&secure, 1, nullptr, 2, nullptr, 0, nullptr, 0}, 2, E_INVALIDARG},
      {"five elements", {&secure, 1, index, 5, nullptr, 0, nullptr, 0}, 5, WINBIO_E_DATABASE_BAD_INDEX_VECTOR},
  };
  database(10, 0, {});
  endpoint().clearRequests();
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    context().IndexElementCount = c.databaseIndexElements;
    EXPECT_EQ(storage()->AddRecord(pipeline(), &c.record), c.result);
  }
  for (WINBIO_IDENTITY identity : {WINBIO_IDENTITY{}, Wildcard(5), Sid(1, 0), Sid(1, 29)}) {
    SCOPED_TRACE(testing::Message() << "identity type " << identity.Type);
    EXPECT_EQ(add(identity, 1), E_INVALIDARG);
  }
  EXPECT_EQ(storage()->AddRecord(pipeline(), nullptr), E_POINTER);
  EXPECT_EQ(mainRecords(), std::vector<Bytes>{});
  EXPECT_TRUE(endpoint().requests().empty());
}

TEST_F(StorageRecordsTest, AddRefusesAtOrAboveCapacityAndDuplicates) {
  const Bytes otherHostRecord = LongRecord(9, kOtherHost);
  std::vector<Bytes> three = {LongRecord(1), LongRecord(2), LongRecord(3)};
  std::vector<Bytes> withOtherHost = {LongRecord(1), LongRecord(2), otherHostRecord};
  std::vector<Bytes> four = {LongRecord(1), LongRecord(2), LongRecord(3), LongRecord(4)};
  const WINBIO_IDENTITY stored = SecureId(0x40);
  const Bytes storedRecord = StoredRecord(false, 1, 4, SecureIdBytes(stored));
  const WINBIO_IDENTITY sid = Sid(5);
  const Bytes sidRecord = StoredRecord(false, 0, 4, SidBytes(sid), SidBytes(sid));
  struct Case {
    const char* name;
    uint8_t slots, longEntries;
    std::vector<Bytes> records;
    WINBIO_IDENTITY identity;
    uint8_t subFactor;
    HRESULT result;
    bool templateHeld = true;  // the sensor holds the template of each record
    size_t recordsAfter = 0;   // of an add that succeeds: the records before and the new one
  } cases[] = {
      {"as many records as slots", 3, 1, three, SecureId(1), 1, WINBIO_E_DATABASE_FULL},
      {"more records than slots", 3, 1, four, SecureId(1), 1, WINBIO_E_DATABASE_FULL},
      // A record without its template does not count against the capacity.
      {"as many records as slots, none with its template", 3, 1, three, SecureId(1), 1, S_OK, false},
      {"one of them another host's", 3, 1, withOtherHost, SecureId(1), 1, S_OK},
      {"the same secure id and finger", 5, 0, {storedRecord}, stored, 4, WINBIO_E_DUPLICATE_ENROLLMENT},
      {"the same secure id on another finger", 5, 0, {storedRecord}, stored, 5, S_OK},
      {"any finger of an identity stored on one", 5, 0, {storedRecord}, stored, WINBIO_SUBTYPE_ANY,
       WINBIO_E_DUPLICATE_ENROLLMENT},
      {"the same SID on another finger", 5, 0, {sidRecord}, sid, 6, S_OK},
      {"the wildcard never duplicates", 5, 0, {StoredRecord(false, 0, 4, {})}, Wildcard(), 4, S_OK},
      // A record whose template the sensor no longer holds blocks nothing: the new one replaces it.
      // The record it replaces goes only once the commit stands.
      {"the same secure id and finger, its template gone", 5, 0, {storedRecord}, stored, 4, S_OK, false, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    database(c.slots, c.longEntries, c.records);
    if (c.templateHeld) {
      std::vector<Bytes> held;
      for (const Bytes& record : c.records) held.push_back(SlotOf(record, c.longEntries != 0 ? &kHostUuid : nullptr));
      slots(held);
    } else {
      slots({});
    }
    const Bytes before = get(kMainFile);
    EXPECT_EQ(add(c.identity, c.subFactor), c.result);
    if (c.result == S_OK) {
      EXPECT_EQ(mainRecords().size(), c.recordsAfter != 0 ? c.recordsAfter : c.records.size() + 1);
      EXPECT_EQ(StorageConfirmAddedRecord(pipeline()), S_OK);
      EXPECT_EQ(mainRecords().size(), c.recordsAfter != 0 ? c.recordsAfter - 1 : c.records.size() + 1)
          << "the commit stands: the record replaced goes";
    } else
      EXPECT_EQ(get(kMainFile), before) << "a refused add does not write";
    ASSERT_EQ(detach(), S_OK);
  }
}

// The file is shared with the host's other sensors. Between an add and the step that settles its
// commit (the take-back, with the sensor holding the failed commit's template or not, or the step
// that drops the add's leftover once the commit stands), another sensor's unit changes its own
// records: the step reads the file again and writes only this sensor's records; a read that fails
// changes nothing.
TEST_F(StorageRecordsTest, SettlingAnAddChangesOnlyThisSensorsRecords) {
  const Bytes kOtherSensor(32, 0x11);
  const WINBIO_IDENTITY carol = SecureId(0x40);
  const Bytes alice = LongRecord(1), leftover = StoredRecord(true, 1, 4, SecureIdBytes(carol));
  const Bytes otherBefore = LongRecord(6, kHostUuid, kOtherSensor), otherAfter = LongRecord(7, kHostUuid, kOtherSensor);
  enum class Step { TakeBack, TakeBackTemplateKept, Confirm };
  struct Case {
    const char* name;
    Step step;
    bool readFails;
    std::vector<Bytes> ours;  // this sensor's records after the step (the added one as {})
  } cases[] = {
      {"take-back", Step::TakeBack, false, {alice, leftover}},
      {"take-back, the failed commit's template kept", Step::TakeBackTemplateKept, false, {alice}},
      {"the commit stands", Step::Confirm, false, {alice, {}}},
      {"take-back whose read fails", Step::TakeBack, true, {}},
      {"the commit stands, the read fails", Step::Confirm, true, {}},
  };
  auto sorted = [](std::vector<Bytes> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    database(5, 1, {alice, leftover, otherBefore});
    slots({SlotOf(alice, &kHostUuid)});
    ASSERT_EQ(add(carol, 4), S_OK);
    std::vector<Bytes> records = mainRecords();
    ASSERT_EQ(records.size(), 4u);
    const Bytes added = records.back();
    // The other sensor's unit drops its record and writes another.
    const std::vector<Bytes> changed = {alice, leftover, added, otherAfter};
    put(kMainFile, MainFileOf(changed));
    if (c.readFails) platform::test::faults().arm("_fsopen", platform::test::FaultRule::always(), EIO);
    HRESULT result = S_OK;
    switch (c.step) {
      case Step::TakeBack: result = StorageTakeBackAddedRecord(pipeline(), false); break;
      case Step::TakeBackTemplateKept: result = StorageTakeBackAddedRecord(pipeline(), true); break;
      case Step::Confirm: result = StorageConfirmAddedRecord(pipeline()); break;
    }
    platform::test::faults().clear();
    if (c.readFails) {
      EXPECT_TRUE(FAILED(result));
      EXPECT_EQ(mainRecords(), changed) << "nothing changes";
    } else {
      EXPECT_EQ(result, S_OK);
      std::vector<Bytes> expected = {otherAfter};
      for (const Bytes& r : c.ours) expected.push_back(r.empty() ? added : r);
      EXPECT_EQ(sorted(mainRecords()), sorted(expected));
    }
    ASSERT_EQ(detach(), S_OK);
  }
}

// Builds below 26100 replace an older enrolment of the same finger of the known account enrolling,
// once the commit stands: the add deletes nothing and keeps the older record; the confirm deletes
// its slot (sent twice when refused) and drops its record only once the slot is gone; a take-back
// leaves both as they were. An account is known only when the enrolment named it (the context's
// account set by a query of that SID); a record or an enrolment of unknown account replaces and
// is replaced by nothing.
TEST_F(StorageRecordsTest, AnOlderBuildReplacesTheSameFingerOfTheKnownAccountOnceTheCommitStands) {
  const WINBIO_IDENTITY stored = SecureId(0x40);
  const Bytes account = SidBytes(Sid(0x21));
  const Bytes record = StoredRecord(false, 1, 4, SecureIdBytes(stored), account);
  const Bytes unknown = StoredRecord(false, 1, 4, SecureIdBytes(stored));
  Bytes otherAccount = record;
  otherAccount[57] ^= 0x99;  // stored for another account SID
  enum class Settle { Confirm, TakeBack };
  struct Case {
    const char* name;
    DWORD build;
    Bytes record;
    bool accountNamed;
    bool deletionFails;
    Settle settle;
    HRESULT result;
    std::vector<uint8_t> deleted;  // after the settling
    size_t recordsAfter;
    bool kindGuessedOtherwise = false;  // the slot shows the record's key under another kind byte
    bool confirmListFails = false;      // the confirm's slot list cannot be read
  } cases[] = {
      {"the confirm's list cannot be read: the older enrolment stays", 22631, record, true, false, Settle::Confirm, S_OK,
       {}, 2, false, true},
      {"build 22631: replaced once the commit stands", 22631, record, true, false, Settle::Confirm, S_OK, {2}, 1},
      {"the sensor guessed another kind", 22631, record, true, false, Settle::Confirm, S_OK, {2}, 1, true},
      {"the commit failed: the older enrolment stays", 22631, record, true, false, Settle::TakeBack, S_OK, {}, 1},
      {"the slot cannot be deleted: the older enrolment stays", 22631, record, true, true, Settle::Confirm, S_OK, {2, 2}, 2},
      {"build 26100: a duplicate", 26100, record, true, false, Settle::Confirm, WINBIO_E_DUPLICATE_ENROLLMENT, {}, 1},
      {"another account's record stays", 22631, otherAccount, true, false, Settle::Confirm, WINBIO_E_DUPLICATE_ENROLLMENT, {}, 1},
      {"a record of unknown account stays", 22631, unknown, true, false, Settle::Confirm, WINBIO_E_DUPLICATE_ENROLLMENT, {}, 1},
      {"an enrolment of unknown account replaces nothing", 22631, record, false, false, Settle::Confirm,
       WINBIO_E_DUPLICATE_ENROLLMENT, {}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::test::setOsProfile({.build = c.build});
    database(5, 0, {c.record});
    Bytes held = SlotOf(c.record);
    if (c.kindGuessedOtherwise) held[1] = 0;
    slots({SlotEntry(0, 0, 0, {}, nullptr), SlotEntry(1, 1, 5, SecureIdBytes(stored), nullptr), held});
    if (c.deletionFails) endpoint().answer(IOCTL_MOC_DELETE_TEMPLATE, FakeEndpoint::fail(STATUS_UNSUCCESSFUL));
    if (c.accountNamed) {
      std::copy(account.begin(), account.end(), context().AccountSid);
      context().AccountSidLength = static_cast<ULONG>(account.size());
    }
    endpoint().clearRequests();
    EXPECT_EQ(add(stored, 4, {0xAB}), c.result);
    EXPECT_TRUE(deletedSlots().empty()) << "the add deletes nothing";
    EXPECT_EQ(context().AccountSidLength, 0u) << "the add used the account up";
    if (c.result == S_OK) {
      EXPECT_EQ(mainRecords().size(), 2u) << "the older record stays until the commit stands";
      if (c.confirmListFails) endpoint().answerOnce(IOCTL_MOC_GET_TEMPLATE_LIST, FakeEndpoint::fail(STATUS_UNSUCCESSFUL));
      EXPECT_EQ(c.settle == Settle::Confirm ? StorageConfirmAddedRecord(pipeline())
                                            : StorageTakeBackAddedRecord(pipeline(), false),
                S_OK);
    }
    EXPECT_EQ(deletedSlots(), c.deleted);
    std::vector<Bytes> after = mainRecords();
    ASSERT_EQ(after.size(), c.recordsAfter);
    EXPECT_EQ(after.back()[122], c.result == S_OK && c.settle == Settle::Confirm ? 1 : 0)
        << "the new record, with its payload, or the old one";
    if (c.recordsAfter == 2) {
      EXPECT_EQ(after[0], c.record) << "the older record beside the new one";
    }
    ASSERT_EQ(detach(), S_OK);
  }
}

// ---- Delete ----

TEST_F(StorageRecordsTest, DeleteRemovesTheRecordsAndTheirSlots) {
  const WINBIO_IDENTITY alice = SecureId(0x10), bob = SecureId(0x60), carol = Sid(0x33);
  const Bytes alice1 = StoredRecord(false, 1, 1, SecureIdBytes(alice)), alice2 = StoredRecord(false, 1, 2, SecureIdBytes(alice));
  const Bytes bob1 = StoredRecord(false, 1, 1, SecureIdBytes(bob));
  const Bytes carol1 = StoredRecord(false, 0, 1, SidBytes(carol), SidBytes(carol));
  const std::vector<Bytes> records = {alice1, alice2, bob1, carol1};
  const std::vector<Bytes> slotList = {SlotOf(alice1), SlotOf(alice2), SlotOf(bob1), SlotOf(carol1),
                                       SlotEntry(1, 1, 7, SecureIdBytes(SecureId(0x70)), nullptr)};
  struct Case {
    const char* name;
    WINBIO_IDENTITY identity;
    uint8_t subFactor;
    HRESULT result;
    std::vector<uint8_t> deleted;
    std::vector<Bytes> after;
  } cases[] = {
      {"one finger of one identity", alice, 2, S_OK, {1}, {alice1, bob1, carol1}},
      {"every finger of one identity", alice, WINBIO_SUBTYPE_ANY, S_OK, {0, 1}, {bob1, carol1}},
      {"a SID", carol, 1, S_OK, {3}, {alice1, alice2, bob1}},
      {"one finger of everyone", Wildcard(), 1, S_OK, {0, 2, 3}, {alice2}},
      {"everything: one request for every slot", Wildcard(), WINBIO_SUBTYPE_ANY, S_OK, {255}, {}},
      {"slots without a record: deleted, and still no record", SecureId(0x70), WINBIO_SUBTYPE_ANY,
       WINBIO_E_DATABASE_NO_SUCH_RECORD, {4}, records},
      {"an identity nobody has", SecureId(0x7F), 1, WINBIO_E_DATABASE_NO_SUCH_RECORD, {}, records},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    database(5, 0, records);
    slots(slotList);
    endpoint().clearRequests();
    EXPECT_EQ(remove(c.identity, c.subFactor), c.result);
    EXPECT_EQ(deletedSlots(), c.deleted);
    EXPECT_EQ(mainRecords(), c.after);
    ASSERT_EQ(detach(), S_OK);
  }
}

// A template the sensor refuses to delete would go on identifying its user: the delete answers the
// refusal and the records stay, for one identity as for everything.
TEST_F(StorageRecordsTest, ShortEntryDeleteStopsAtARefusedSlot) {
  const WINBIO_IDENTITY alice = SecureId(0x10), bob = SecureId(0x60);
  const Bytes alice1 = StoredRecord(false, 1, 1, SecureIdBytes(alice)), bob1 = StoredRecord(false, 1, 1, SecureIdBytes(bob));
  for (const WINBIO_IDENTITY& identity : {alice, Wildcard()}) {
    SCOPED_TRACE(identity.Type);
    database(5, 0, {alice1, bob1});
    slots({SlotOf(alice1), SlotOf(bob1)});
    const Bytes before = get(kMainFile);
    endpoint().answer(IOCTL_MOC_DELETE_TEMPLATE, FakeEndpoint::fail(STATUS_UNSUCCESSFUL));
    endpoint().clearRequests();
    EXPECT_EQ(static_cast<ULONG>(remove(identity, WINBIO_SUBTYPE_ANY)) >> 16, 0xEF01u);
    EXPECT_EQ(mainRecords(), (std::vector<Bytes>{alice1, bob1}));
    EXPECT_EQ(get(kMainFile), before) << "the file is not written";
    ASSERT_EQ(detach(), S_OK);
  }
}

TEST_F(StorageRecordsTest, LongEntryDeleteStaysWithThisHostAndKeepsTheRecordOfARefusedSlot) {
  const WINBIO_IDENTITY alice = SecureId(0x10);
  Bytes mine = StoredRecord(true, 1, 1, SecureIdBytes(alice));
  Bytes theirs = mine;
  std::copy(kOtherHost.begin(), kOtherHost.end(), theirs.begin() + 3);
  const std::vector<Bytes> slotList = {SlotOf(mine, &kOtherHost), SlotOf(mine, &kHostUuid),
                                       SlotEntry(1, 1, 4, Bytes(32, 0x44), &kHostUuid)};
  struct Case {
    const char* name;
    WINBIO_IDENTITY identity;
    uint8_t subFactor;
    bool deletionFails;
    HRESULT result;  // high 16 bits for a template-store code
    std::vector<uint8_t> deleted;
    std::vector<Bytes> after;
  } cases[] = {
      {"this host's slot and record", alice, 1, false, S_OK, {1}, {theirs}},
      {"everything of this host", Wildcard(), WINBIO_SUBTYPE_ANY, false, S_OK, {1, 2}, {theirs}},
      // A refused deletion is sent again; refused again, no template went and the file goes back
      // as it was, its records in their order.
      {"a slot refused: the record stays", alice, 1, true, static_cast<HRESULT>(0xEF010000), {1, 1}, {mine, theirs}},
      {"everything, a slot refused", Wildcard(), WINBIO_SUBTYPE_ANY, true, static_cast<HRESULT>(0xEF010000),
       {1, 2, 1, 2}, {mine, theirs}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    database(3, 1, {mine, theirs});
    slots(slotList);
    if (c.deletionFails) endpoint().answer(IOCTL_MOC_DELETE_TEMPLATE, FakeEndpoint::fail(STATUS_UNSUCCESSFUL));
    endpoint().clearRequests();
    HRESULT result = remove(c.identity, c.subFactor);
    if (c.result == S_OK)
      EXPECT_EQ(result, S_OK);
    else
      EXPECT_EQ(static_cast<ULONG>(result) & 0xFFFF0000u, static_cast<ULONG>(c.result));
    EXPECT_EQ(deletedSlots(), c.deleted);
    EXPECT_EQ(mainRecords(), c.after);
    ASSERT_EQ(detach(), S_OK);
  }
}

TEST_F(StorageRecordsTest, DeleteChecksItsArgumentsAndReadsTheSlotListForEachDelete) {
  const WINBIO_IDENTITY alice = SecureId(0x10);
  const Bytes a1 = StoredRecord(false, 1, 1, SecureIdBytes(alice)), a2 = StoredRecord(false, 1, 2, SecureIdBytes(alice));
  database(5, 0, {a1, a2});
  slots({SlotOf(a1), SlotOf(a2)});
  endpoint().clearRequests();
  EXPECT_EQ(remove(alice, WINBIO_SUBTYPE_NO_INFORMATION), E_INVALIDARG);
  EXPECT_EQ(remove(Sid(1, 29), 1), E_INVALIDARG);
  EXPECT_EQ(storage()->DeleteRecord(pipeline(), nullptr, 1), E_POINTER);
  EXPECT_TRUE(endpoint().requests().empty());

  ASSERT_EQ(remove(alice, 1), S_OK);
  EXPECT_EQ(endpoint().requests(IOCTL_MOC_GET_TEMPLATE_LIST).size(), 2u) << "before and after the deletion";
  // The sensor's list changes: the second delete reads it for itself, without a reset, and asks
  // for no deletion of a slot the sensor no longer holds.
  slots({});
  ASSERT_EQ(remove(alice, 2), S_OK);
  EXPECT_EQ(endpoint().requests(IOCTL_MOC_GET_TEMPLATE_LIST).size(), 4u);
  EXPECT_EQ(deletedSlots(), (std::vector<uint8_t>{0}));
  EXPECT_EQ(context().DeleteCount, 2u);
}

// A delete whose slot list cannot be read (a failed request, a list cut short) fails with that
// read's code before it changes anything: the record and its slot stay, and the next delete reads
// the list again.
TEST_F(StorageRecordsTest, ADeleteWithoutItsSlotListIsNotDone) {
  const WINBIO_IDENTITY alice = SecureId(0x10);
  const Bytes a1 = StoredRecord(false, 1, 1, SecureIdBytes(alice));
  database(5, 0, {a1});
  const Bytes before = get(kMainFile);
  struct {
    const char* name;
    FakeEndpoint::Reply reply;
    HRESULT result;
  } cases[] = {
      {"failed", FakeEndpoint::fail(STATUS_UNSUCCESSFUL), static_cast<HRESULT>(0xEF02001F)},
      {"no entry", FakeEndpoint::bytes({}), static_cast<HRESULT>(0xEF02000D)},
      {"one entry short", FakeEndpoint::bytes(Bytes(4 * 35, 0)), static_cast<HRESULT>(0xEF02000D)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    endpoint().answerOnce(IOCTL_MOC_GET_TEMPLATE_LIST, c.reply);
    endpoint().clearRequests();
    EXPECT_EQ(remove(alice, 1), c.result);
    EXPECT_TRUE(deletedSlots().empty());
    EXPECT_EQ(get(kMainFile), before);
    EXPECT_EQ(context().DeleteCount, 0u) << "the next delete reads the list again";
  }
  slots({SlotOf(a1)});
  endpoint().clearRequests();
  EXPECT_EQ(remove(alice, 1), S_OK);
  EXPECT_EQ(deletedSlots(), (std::vector<uint8_t>{0}));
  EXPECT_TRUE(mainRecords().empty());
}

// A delete or an add that fails after changing the record lists (a refused slot, a failed write)
// puts them back as the file holds them: the queries that use the lists find what the file holds.
TEST_F(StorageRecordsTest, AFailedDeleteOrAddLeavesTheListsAsTheFileHoldsThem) {
  const WINBIO_IDENTITY alice = SecureId(0x10), bob = SecureId(0x60);
  const Bytes a1 = StoredRecord(false, 1, 1, SecureIdBytes(alice));
  database(5, 0, {a1});
  slots({SlotOf(a1)});
  ASSERT_EQ(query(alice, 1), S_OK) << "the first query reads the file; the next ones use the lists";

  endpoint().answer(IOCTL_MOC_DELETE_TEMPLATE, FakeEndpoint::fail(STATUS_UNSUCCESSFUL));
  EXPECT_EQ(static_cast<ULONG>(remove(alice, 1)) >> 16, 0xEF01u);
  endpoint().answer(IOCTL_MOC_DELETE_TEMPLATE, FakeEndpoint::bytes({}));
  EXPECT_EQ(query(alice, 1), S_OK) << "a refused slot";
  EXPECT_EQ(count(), 1u);

  // The rewrite's temporary file cannot be made: the read is the first stream opened, the
  // rewrite the second.
  ASSERT_EQ(storage()->ClearContext(pipeline()), S_OK);
  platform::test::faults().arm("_fsopen", platform::test::FaultRule::nth(2), ENOSPC);
  EXPECT_EQ(remove(alice, 1), WINBIO_E_DATABASE_CORRUPTED);
  platform::test::faults().clear();
  EXPECT_EQ(mainRecords(), (std::vector<Bytes>{a1}));
  EXPECT_EQ(query(alice, 1), S_OK) << "a failed write of a delete";

  platform::test::faults().arm("_fsopen", platform::test::FaultRule::nth(2), ENOSPC);
  EXPECT_EQ(add(bob, 1), WINBIO_E_DATABASE_CORRUPTED);
  platform::test::faults().clear();
  EXPECT_EQ(query(bob, 1), WINBIO_E_DATABASE_NO_RESULTS) << "a failed write of an add";
  EXPECT_EQ(query(alice, 1), S_OK);
}

// ---- Queries ----

TEST_F(StorageRecordsTest, QueryBySubjectMatchesByEachPolicy) {
  const WINBIO_IDENTITY secure = SecureId(0x10), sid = Sid(0x21), guid = Guid(3);
  const Bytes secureRecord = StoredRecord(false, 1, 2, SecureIdBytes(secure));
  const Bytes sidRecord = StoredRecord(false, 0, 2, SidBytes(sid), SidBytes(sid));
  const Bytes guidRecord = StoredRecord(false, 2, 5, GuidBytes(guid));
  Bytes notInUse = StoredRecord(false, 0, 2, SidBytes(sid), SidBytes(sid));
  notInUse[19] = 0;
  const std::vector<Bytes> records = {secureRecord, sidRecord, guidRecord, notInUse};
  struct Case {
    const char* name;
    WINBIO_IDENTITY identity;
    uint8_t subFactor;
    uint8_t secureFlag;
    std::vector<ULONG> positions;  // record numbers in the list
  } cases[] = {
      {"wildcard, any finger: SID and GUID records only", Wildcard(), WINBIO_SUBTYPE_ANY, 0, {1, 2}},
      {"wildcard, finger 2: every kind", Wildcard(), 2, 0, {0, 1}},
      {"secure id", secure, 2, 0, {0}},
      {"secure id, another finger", secure, 3, 0, {}},
      {"SID, any finger", sid, WINBIO_SUBTYPE_ANY, 1, {1}},
      {"SID, its finger", sid, 2, 0, {1}},
      {"SID, its finger, once the secure session was asked for", sid, 2, 1, {}},
      {"GUID", guid, WINBIO_SUBTYPE_ANY, 0, {2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    database(10, 0, records);
    endpoint().answer(IOCTL_MOC_GET_SECURE_FLAG, FakeEndpoint::bytes({c.secureFlag}));
    context().QueryCount = 1;  // no account purge: the lists are read below
    EmptyRecordLists(context());
    ASSERT_EQ(ReadDatabaseFile(context(), kMainFile), S_OK);
    EXPECT_EQ(query(c.identity, c.subFactor), c.positions.empty() ? WINBIO_E_DATABASE_NO_RESULTS : S_OK);
    std::vector<ULONG> expected;
    for (ULONG p : c.positions) expected.push_back(p * 1024);
    EXPECT_EQ(context().ResultPositions, expected);
    EXPECT_EQ(count(), c.positions.size());
    ASSERT_EQ(detach(), S_OK);
  }
}

TEST_F(StorageRecordsTest, QueryArgumentsAndTheFirstQueryReadsTheFile) {
  database(10, 0, {StoredRecord(false, 1, 2, SecureIdBytes(SecureId(1)))});
  EXPECT_EQ(query(Wildcard(7), 1), E_INVALIDARG);
  EXPECT_EQ(query(SecureId(1), WINBIO_SUBTYPE_NO_INFORMATION), E_INVALIDARG);
  EXPECT_EQ(storage()->QueryBySubject(pipeline(), nullptr, 1), E_POINTER);
  ASSERT_EQ(query(SecureId(1), 2), S_OK);
  // Later queries use the lists as they stand until a reset.
  put(kMainFile, MainFileOf({}));
  EXPECT_EQ(query(SecureId(1), 2), S_OK);
  ASSERT_EQ(storage()->Activate(pipeline()), S_OK);
  EXPECT_EQ(count(), 0u) << "activate empties the result set";
  EXPECT_EQ(query(SecureId(1), 2), WINBIO_E_DATABASE_NO_RESULTS);

  put(kMainFile, FixtureFile("main-header-beyond-end"));
  context().QueryCount = 0;
  EXPECT_EQ(query(SecureId(1), 2), WINBIO_E_DATABASE_CORRUPTED);
}

TEST_F(StorageRecordsTest, WalkingTheResultSetToItsEndAndPast) {
  const WINBIO_IDENTITY sid = Sid(0x21), guid = Guid(3);
  database(10, 0,
           {StoredRecord(false, 0, 2, SidBytes(sid), SidBytes(sid)), StoredRecord(false, 1, 2, Bytes(32, 0x5C)),
            StoredRecord(false, 2, 4, GuidBytes(guid))});
  EXPECT_EQ(storage()->FirstRecord(pipeline()), WINBIO_E_DATABASE_NO_RESULTS);
  EXPECT_EQ(storage()->NextRecord(pipeline()), WINBIO_E_DATABASE_NO_RESULTS);
  WINBIO_STORAGE_RECORD untouched{};
  untouched.SubFactor = 0x77;
  EXPECT_EQ(storage()->GetCurrentRecord(pipeline(), &untouched), WINBIO_E_DATABASE_NO_RESULTS);
  EXPECT_EQ(untouched.SubFactor, 0x77);

  ASSERT_EQ(query(Wildcard(), WINBIO_SUBTYPE_ANY), S_OK);
  EXPECT_EQ(count(), 2u);
  EXPECT_EQ(walk(), (std::vector<Walked>{{WINBIO_ID_TYPE_SID, 2, SidBytes(sid), {}},
                                         {WINBIO_ID_TYPE_GUID, 4, GuidBytes(guid), {}}}));
  // Past the end, and further.
  EXPECT_EQ(storage()->NextRecord(pipeline()), WINBIO_E_DATABASE_NO_MORE_RECORDS);
  EXPECT_EQ(storage()->NextRecord(pipeline()), WINBIO_E_DATABASE_NO_MORE_RECORDS);
  WINBIO_STORAGE_RECORD past{};
  EXPECT_EQ(storage()->GetCurrentRecord(pipeline(), &past), WINBIO_E_DATABASE_NO_MORE_RECORDS);
  EXPECT_EQ(past.Identity, nullptr);
  ASSERT_EQ(storage()->FirstRecord(pipeline()), S_OK);

  // Deactivate keeps the count but not the positions: nothing to read until the next query.
  ASSERT_EQ(storage()->Deactivate(pipeline()), S_OK);
  EXPECT_EQ(count(), 2u);
  EXPECT_EQ(storage()->GetCurrentRecord(pipeline(), &past), WINBIO_E_DATABASE_NO_RESULTS);
}

TEST_F(StorageRecordsTest, AHashedSecureIdComesBackAsTheValueQueried) {
  const WINBIO_IDENTITY secure = SecureId(0x10);
  database(10, 0, {StoredRecord(false, 1, 2, Sha256(SecureIdBytes(secure)), Bytes(28, 0))}, 0, 1);
  ASSERT_EQ(query(secure, 2), S_OK);
  EXPECT_EQ(walk(), (std::vector<Walked>{{WINBIO_ID_TYPE_SECURE_ID, 2, SecureIdBytes(secure), {}}}));
  // A result set found by another identity type cannot hand out a secure identifier.
  ASSERT_EQ(query(Wildcard(), 2), S_OK);
  ASSERT_EQ(storage()->FirstRecord(pipeline()), S_OK);
  WINBIO_STORAGE_RECORD r{};
  EXPECT_EQ(storage()->GetCurrentRecord(pipeline(), &r), WINBIO_E_CANCELED);
  EXPECT_EQ(r.Identity, nullptr);
  EXPECT_EQ(r.SubFactor, 2);
}

TEST_F(StorageRecordsTest, QueryByContentMatchesTheIndexVector) {
  auto indexed = [](uint8_t seed, uint8_t subFactor, std::vector<uint32_t> index) {
    Expected e;
    e.kind = 1, e.subFactor = subFactor, e.identity = Bytes(32, seed), e.index = std::move(index);
    return ExpectedRecord(e);
  };
  database(10, 0, {indexed(1, 2, {7, 8}), indexed(2, 3, {7, 9}), indexed(3, 2, {7, 8})});
  context().IndexElementCount = 2;
  ULONG vector[2] = {7, 8};
  EXPECT_EQ(storage()->QueryByContent(pipeline(), 2, vector, 2), S_OK);
  EXPECT_EQ(context().ResultPositions, (std::vector<ULONG>{0, 2048}));
  EXPECT_EQ(storage()->QueryByContent(pipeline(), WINBIO_SUBTYPE_ANY, vector, 2), S_OK);
  EXPECT_EQ(count(), 2u);
  vector[1] = 9;
  EXPECT_EQ(storage()->QueryByContent(pipeline(), WINBIO_SUBTYPE_ANY, vector, 2), S_OK);
  EXPECT_EQ(context().ResultPositions, (std::vector<ULONG>{1024}));
  EXPECT_EQ(storage()->QueryByContent(pipeline(), 9, vector, 2), WINBIO_E_DATABASE_NO_RESULTS);
  EXPECT_EQ(storage()->QueryByContent(pipeline(), 2, vector, 1), WINBIO_E_DATABASE_BAD_INDEX_VECTOR);
  EXPECT_EQ(storage()->QueryByContent(pipeline(), 2, nullptr, 2), E_INVALIDARG);
  EXPECT_EQ(storage()->QueryByContent(pipeline(), 0, vector, 2), E_INVALIDARG);
  context().IndexElementCount = 0;
  EXPECT_EQ(storage()->QueryByContent(pipeline(), WINBIO_SUBTYPE_ANY, nullptr, 0), S_OK);
  EXPECT_EQ(count(), 3u);
  context().IndexElementCount = 5;
  ULONG five[5] = {};
  EXPECT_EQ(storage()->QueryByContent(pipeline(), 2, five, 5), WINBIO_E_DATABASE_BAD_INDEX_VECTOR);
}

// The first SID query after a reset that finds nothing, with the secure session asked for: the
// account's secure-identifier records of this host go with their slots, the first slot at once
// and the others in one background request.
TEST_F(StorageRecordsTest, AnUnknownSidPurgesItsAccountsSecureIdRecordsOnce) {
  const WINBIO_IDENTITY sid = Sid(0x21);
  const Bytes account = SidBytes(sid);
  const Bytes a = StoredRecord(false, 1, 1, Bytes(32, 0xA1), account), b = StoredRecord(false, 1, 2, Bytes(32, 0xB2), account);
  const Bytes c = StoredRecord(false, 1, 3, Bytes(32, 0xC3), account);
  const Bytes otherAccount = StoredRecord(false, 1, 1, Bytes(32, 0xD4), Bytes(28, 0x01));
  const Bytes noSlot = StoredRecord(false, 1, 4, Bytes(32, 0xE5), account);
  database(10, 0, {a, otherAccount, b, noSlot, c});
  endpoint().answer(IOCTL_MOC_GET_SECURE_FLAG, FakeEndpoint::bytes({1}));
  endpoint().answer(IOCTL_MOC_DELETE_TEMPLATES, FakeEndpoint::bytes({}));
  // The sensor guessed another kind for b's slot: the slot key pairs it with b's record all the same.
  Bytes bSlot = SlotOf(b);
  bSlot[1] = 0;
  slots({SlotEntry(0, 0, 0, {}, nullptr), SlotOf(c), SlotOf(otherAccount), SlotOf(a), bSlot});
  endpoint().clearRequests();
  EXPECT_EQ(query(sid, 1), WINBIO_E_DATABASE_NO_RESULTS);
  EXPECT_EQ(deletedSlots(), (std::vector<uint8_t>{3}));
  auto batch = endpoint().requests(IOCTL_MOC_DELETE_TEMPLATES);
  ASSERT_EQ(batch.size(), 1u);
  EXPECT_EQ(batch[0].input, (Bytes{4, 1}));
  EXPECT_EQ(mainRecords(), (std::vector<Bytes>{otherAccount, noSlot}));
  EXPECT_EQ(Bytes(context().AccountSid, context().AccountSid + 28), account);

  endpoint().clearRequests();
  EXPECT_EQ(query(sid, 1), WINBIO_E_DATABASE_NO_RESULTS);
  EXPECT_TRUE(deletedSlots().empty());
  EXPECT_TRUE(endpoint().requests(IOCTL_MOC_DELETE_TEMPLATES).empty());

  // The account found nothing; a secure identifier enrolled now is stored under it.
  ASSERT_EQ(add(SecureId(0x70), 6), S_OK);
  const Bytes added = mainRecords().back();
  EXPECT_EQ(Bytes(added.begin() + 56, added.begin() + 84), account);
}

TEST_F(StorageRecordsTest, SlotPoliciesPurgeOtherHostsSlotsFromQueries) {
  const std::vector<Bytes> someUsed = {SlotEntry(1, 1, 1, Bytes(32, 1), &kOtherHost),
                                       SlotEntry(1, 1, 1, Bytes(32, 2), &kHostUuid), SlotEntry(0, 0, 0, {}, &kOtherHost)};
  const std::vector<Bytes> allUsed = {SlotEntry(1, 1, 1, Bytes(32, 1), &kOtherHost),
                                      SlotEntry(1, 1, 1, Bytes(32, 2), &kHostUuid),
                                      SlotEntry(1, 1, 1, Bytes(32, 3), &kOtherHost)};
  using Lock = platform::test::ConsoleLockState;
  struct Case {
    const char* name;
    uint8_t capability1, capability2;
    Lock lock;
    std::vector<Bytes> slotList;
    std::vector<uint8_t> first, second;
  } cases[] = {
      {"policy 2, unlocked: once per attach", 0x80, 0, Lock::Unlocked, someUsed, {0}, {}},
      {"policy 2, locked: never", 0x80, 0, Lock::Locked, someUsed, {}, {}},
      {"policy 2, lock state unknown: never", 0x80, 0, Lock::Unknown, someUsed, {}, {}},
      {"policy 3, some slots free: none", 0xC0, 0, Lock::Unlocked, someUsed, {}, {}},
      {"policy 3, every slot used: each time", 0xC0, 0, Lock::Unlocked, allUsed, {0, 2}, {0, 2}},
      {"policy 1: not a query's", 0x40, 0, Lock::Unlocked, allUsed, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::test::consoleSession().setLockState(c.lock);
    database(3, 1, {}, c.capability1);
    slots(c.slotList);
    endpoint().clearRequests();
    EXPECT_EQ(query(SecureId(1), 1), WINBIO_E_DATABASE_NO_RESULTS);
    EXPECT_EQ(deletedSlots(), c.first);
    slots(c.slotList);  // the other hosts' enrolments are back
    endpoint().clearRequests();
    EXPECT_EQ(query(SecureId(1), 1), WINBIO_E_DATABASE_NO_RESULTS);
    EXPECT_EQ(deletedSlots(), c.second);
    ASSERT_EQ(detach(), S_OK);
  }
  EXPECT_EQ(platform::test::consoleSession().outstandingAnswers(), 0u);

  // A purge whose deletion fails ends the query with its code and runs again next time.
  platform::test::consoleSession().setLockState(Lock::Unlocked);
  database(3, 1, {}, 0x80);
  slots(someUsed);
  endpoint().answerOnce(IOCTL_MOC_DELETE_TEMPLATE, FakeEndpoint::fail(STATUS_UNSUCCESSFUL));
  EXPECT_EQ(static_cast<ULONG>(query(SecureId(1), 1)) >> 16, 0xEF01u);
  EXPECT_EQ(context().PurgeRequested, 1u);
  endpoint().clearRequests();
  EXPECT_EQ(query(SecureId(1), 1), WINBIO_E_DATABASE_NO_RESULTS);
  EXPECT_EQ(deletedSlots(), (std::vector<uint8_t>{0}));
  EXPECT_EQ(context().PurgeRequested, 0u);
}

// A slot list one entry short of the sensor's slots is a failed read wherever the storage reads
// one: the open keeps the file and records no version, the delete and the query's purge fail with
// the read's code; no slot is deleted and no record dropped for the slot the list left out.
TEST_F(StorageRecordsTest, ASlotListOneEntryShortIsAFailedReadEverywhere) {
  const Bytes mine1 = StoredRecord(true, 1, 1, Bytes(32, 0x21)), mine2 = StoredRecord(true, 1, 1, Bytes(32, 0x22));
  const Bytes cut = fixtures::Concat({SlotEntry(1, 1, 1, Bytes(32, 0x11), &kOtherHost), SlotOf(mine1, &kHostUuid)});
  const WINBIO_IDENTITY first = SecureId(0x21);
  struct Case {
    const char* name;
    std::function<HRESULT()> call;
    HRESULT result;
  } cases[] = {
      {"open", [&] { return open(); }, S_OK},
      {"delete", [&] { return remove(first, 1); }, static_cast<HRESULT>(0xEF02000D)},
      {"query with the slot purge", [&] { return query(SecureId(0x40), 1); }, static_cast<HRESULT>(0xEF02000D)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::test::consoleSession().setLockState(platform::test::ConsoleLockState::Unlocked);
    database(3, 1, {mine1, mine2}, 0x80);  // slot policy 2: the first query purges other hosts' slots
    slotListBytes(cut);
    const Bytes before = get(kMainFile);
    endpoint().clearRequests();
    EXPECT_EQ(c.call(), c.result);
    EXPECT_EQ(endpoint().requests(IOCTL_MOC_GET_TEMPLATE_LIST).size(), 1u);
    EXPECT_TRUE(deletedSlots().empty());
    EXPECT_TRUE(versionsWritten().empty());
    EXPECT_EQ(get(kMainFile), before);
    ASSERT_EQ(detach(), S_OK);
  }
}

// A record whose lengths exceed their fields is refused as corrupt, and nothing is copied from it.
TEST_F(StorageRecordsTest, ARecordWithLengthsBeyondItsFieldsIsCorrupt) {
  const WINBIO_IDENTITY sid = Sid(0x21, 20);
  const Bytes good = StoredRecord(false, 0, 2, SidBytes(sid), SidBytes(sid));
  struct Case {
    const char* name;
    size_t offset;
    uint8_t value;
    HRESULT result;
  } cases[] = {
      {"identity length 32", 22, 32, S_OK},
      {"identity length 33", 22, 33, WINBIO_E_DATABASE_CORRUPTED},
      {"identity length 255", 22, 255, WINBIO_E_DATABASE_CORRUPTED},
      {"template size 20", 101, 20, S_OK},
      {"template size 21", 101, 21, WINBIO_E_DATABASE_CORRUPTED},
      {"payload length 255", 122, 255, WINBIO_E_DATABASE_CORRUPTED},
      {"index count 4", 84, 4, S_OK},
      {"index count 5", 84, 5, WINBIO_E_DATABASE_CORRUPTED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes crafted = good;
    crafted[c.offset] = c.value;
    database(10, 0, {crafted});
    ASSERT_EQ(query(sid, WINBIO_SUBTYPE_ANY), S_OK);
    WINBIO_STORAGE_RECORD r{};
    std::memset(context().CurrentTemplate, 0x55, sizeof context().CurrentTemplate);
    EXPECT_EQ(storage()->GetCurrentRecord(pipeline(), &r), c.result);
    if (c.result != S_OK) {
      EXPECT_EQ(r.Identity, nullptr);
      EXPECT_EQ(r.TemplateBlob, nullptr);
      EXPECT_EQ(r.PayloadBlob, nullptr);
      EXPECT_EQ(r.IndexVector, nullptr);
      EXPECT_EQ(context().CurrentTemplate[0], 0) << "cleared, then nothing copied";
    } else {
      ASSERT_NE(r.Identity, nullptr);
      EXPECT_EQ(r.Identity->Value.AccountSid.Size, c.offset == 22 ? c.value : 20u);
    }
    ASSERT_EQ(detach(), S_OK);
  }
}

}  // namespace
