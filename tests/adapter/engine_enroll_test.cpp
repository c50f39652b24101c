// Enrolment on a scripted endpoint: slot selection, the plain and authenticated begin, sample
// counting, the duplicate check, and the commit with its identity checks, slot-list scan and
// storage record.
#include <gtest/gtest.h>

#include "EngineFixture.h"
#include "sdcpcli_sha256.h"

namespace {

constexpr UCHAR kFree = 0, kUsed = 1;

// A slot entry of 35 bytes (or 52 with a host UUID).
struct Slot {
  Slot() = default;
  Slot(UCHAR inUse, UCHAR subFactor = 0, Bytes identity = Bytes(32, 0), std::optional<Bytes> hostUuid = {})
      : inUse(inUse), subFactor(subFactor), identity(std::move(identity)), hostUuid(std::move(hostUuid)) {}
  UCHAR inUse = kFree;
  UCHAR subFactor = 0;
  Bytes identity = Bytes(32, 0);
  std::optional<Bytes> hostUuid;  // long entries
};
Bytes SlotList(const std::vector<Slot>& slots) {
  Bytes list;
  for (const Slot& s : slots) {
    Bytes e(s.hostUuid ? 52 : 35, 0);
    e[0] = s.inUse;
    e[2] = s.subFactor;
    std::memcpy(&e[3], s.identity.data(), 32);
    if (s.hostUuid) std::memcpy(&e[36], s.hostUuid->data(), 16);
    list.insert(list.end(), e.begin(), e.end());
  }
  return list;
}
std::vector<Slot> FreeSlots(size_t n) { return std::vector<Slot>(n); }

// The storage table the commits reach: its AddRecord keeps what it was given.
struct AddedRecord {
  WINBIO_IDENTITY identity;
  WINBIO_STORAGE_RECORD record;
};
std::vector<AddedRecord> g_added;
HRESULT g_addResult = S_OK;
HRESULT WINAPI KeepRecord(PWINBIO_PIPELINE, PWINBIO_STORAGE_RECORD record) {
  g_added.push_back({*record->Identity, *record});
  return g_addResult;
}
// Its DeleteRecord keeps what it was asked to delete.
struct DeletedRecord {
  WINBIO_IDENTITY identity;
  WINBIO_BIOMETRIC_SUBTYPE subFactor;
};
std::vector<DeletedRecord> g_deleted;
HRESULT WINAPI KeepDeletion(PWINBIO_PIPELINE, PWINBIO_IDENTITY identity, WINBIO_BIOMETRIC_SUBTYPE subFactor) {
  g_deleted.push_back({*identity, subFactor});
  return S_OK;
}

class EngineEnrollTest : public EngineFixture {
 protected:
  void SetUp() override {
    g_added.clear();
    g_deleted.clear();
    g_addResult = S_OK;
    storage = *rig.storage;
    storage.AddRecord = KeepRecord;
    storage.DeleteRecord = KeepDeletion;
    rig.pipeline.StorageInterface = &storage;
  }
  // Attaches with `samples` samples per enrolment and the slot list answered with `slots`.
  void AttachWith(const std::vector<Slot>& slots, UCHAR samples = 3, UCHAR longEntries = 0, UCHAR hashes = 0) {
    Attach({static_cast<uint8_t>(samples + 1), static_cast<uint8_t>(slots.size()), longEntries, hashes, 0, 0, 0, 0});
    rig.endpoint.answer(IOCTL_MOC_GET_TEMPLATE_LIST, FakeEndpoint::bytes(SlotList(slots)));
  }
  HRESULT Commit(const WINBIO_IDENTITY& identity, UCHAR subFactor, PUCHAR payload = nullptr, SIZE_T size = 0) {
    WINBIO_IDENTITY id = identity;
    return rig.engine->CommitEnrollment(p(), &id, subFactor, payload, size);
  }
  HRESULT Update() {
    ULONG detail = 0xEE;
    HRESULT hr = rig.engine->UpdateEnrollment(p(), &detail);
    EXPECT_EQ(detail, 0u);
    return hr;
  }

  WINBIO_STORAGE_INTERFACE storage;
};

TEST_F(EngineEnrollTest, CreateChoosesTheFirstFreeSlotAndCountsTheSamples) {
  std::vector<Slot> slots = FreeSlots(4);
  slots[0].inUse = kUsed;
  slots[2].inUse = kUsed;
  AttachWith(slots, 3);
  ASSERT_EQ(rig.engine->CreateEnrollment(p()), S_OK);
  EXPECT_EQ(Sent(IOCTL_MOC_ENROLL_BEGIN), std::vector<Bytes>{Bytes{1}});
  EXPECT_EQ(rig.endpoint.requests(IOCTL_MOC_ENROLL_BEGIN)[0].outputLength, 0u) << "no nonce asked for";
  EXPECT_EQ(rig.endpoint.requests(IOCTL_MOC_GET_TEMPLATE_LIST)[0].outputLength, 4u * 35);
  ULONG detail = 7;
  EXPECT_EQ(rig.engine->GetEnrollmentStatus(p(), &detail), WINBIO_I_MORE_DATA);
  EXPECT_EQ(detail, 0u);
  EXPECT_EQ(Update(), WINBIO_I_MORE_DATA);
  EXPECT_EQ(Update(), WINBIO_I_MORE_DATA);
  EXPECT_EQ(Update(), S_OK);
  EXPECT_EQ(Update(), WINBIO_I_MORE_DATA) << "the byte counter wraps to 255";
}

TEST_F(EngineEnrollTest, SlotSelection) {
  auto withBytes = [](std::initializer_list<UCHAR> bytes) {
    std::vector<Slot> s;
    for (UCHAR b : bytes) s.push_back(Slot{b});
    return s;
  };
  struct {
    const char* name;
    std::vector<Slot> slots;
    HRESULT result;
    int slot;  // -1: no enrolment begun
  } cases[] = {
      {"every slot used", withBytes({1, 1, 1}), WINBIO_E_DATABASE_FULL, -1},
      {"no slots at all", {}, WINBIO_E_DATABASE_FULL, -1},
      {"last slot free", withBytes({1, 1, 0}), S_OK, 2},
      {"neither used nor free", withBytes({1, 2, 7}), S_OK, 255},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    AttachWith(c.slots);
    EXPECT_EQ(rig.engine->CreateEnrollment(p()), c.result);
    auto begun = Sent(IOCTL_MOC_ENROLL_BEGIN);
    if (c.slot < 0) {
      EXPECT_TRUE(begun.empty());
      ULONG detail;
      EXPECT_EQ(rig.engine->UpdateEnrollment(p(), &detail), WINBIO_E_INVALID_DEVICE_STATE) << "no enrolment open";
    } else {
      EXPECT_EQ(begun, std::vector<Bytes>{Bytes{static_cast<uint8_t>(c.slot)}});
    }
    ASSERT_EQ(rig.engine->Detach(p()), S_OK);
  }
}

TEST_F(EngineEnrollTest, DeviceFailuresOfCreate) {
  AttachWith(FreeSlots(2));
  rig.endpoint.answerOnce(IOCTL_MOC_GET_TEMPLATE_LIST, FakeEndpoint::fail(STATUS_UNSUCCESSFUL));
  EXPECT_EQ(rig.engine->CreateEnrollment(p()), static_cast<HRESULT>(0xEF02001F));
  rig.endpoint.answerOnce(IOCTL_MOC_ENROLL_BEGIN, FakeEndpoint::fail(STATUS_INVALID_PARAMETER));
  EXPECT_EQ(rig.engine->CreateEnrollment(p()), static_cast<HRESULT>(0xEE030057));
  EXPECT_EQ(context()->EnrollmentActive, 0u);
}

TEST_F(EngineEnrollTest, AuthenticatedCreateOpensTheEnrolmentForTheNextCreate) {
  std::vector<Slot> slots = FreeSlots(3);
  slots[0].inUse = kUsed;
  AttachWith(slots);
  const Bytes nonce(32, 0x6E);
  rig.endpoint.answerOnce(IOCTL_MOC_ENROLL_BEGIN, FakeEndpoint::bytes(nonce));
  PUCHAR got = nullptr;
  SIZE_T size = 0;
  ASSERT_EQ(rig.engine->CreateEnrollmentAuthenticated(p(), &got, &size), S_OK);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(size, 32u);
  EXPECT_EQ(Bytes(got, got + 32), nonce);
  EXPECT_EQ(context()->UsedSlotCount, 1);
  EXPECT_EQ(rig.endpoint.requests(IOCTL_MOC_ENROLL_BEGIN)[0].outputLength, 32u);
  rig.endpoint.clearRequests();
  EXPECT_EQ(rig.engine->CreateEnrollment(p()), S_OK);
  EXPECT_TRUE(rig.endpoint.requests().empty()) << "the enrolment is already open on the chip";
  EXPECT_EQ(Update(), WINBIO_I_MORE_DATA);

  // Activate forgets the authenticated begin: the next create begins on the chip again.
  ASSERT_EQ(rig.engine->Activate(p()), S_OK);
  ULONG detail;
  EXPECT_EQ(rig.engine->UpdateEnrollment(p(), &detail), WINBIO_E_INVALID_DEVICE_STATE);
  EXPECT_EQ(rig.engine->CreateEnrollment(p()), S_OK);
  EXPECT_EQ(Sent(IOCTL_MOC_ENROLL_BEGIN).size(), 1u);
}

TEST_F(EngineEnrollTest, AFailedAuthenticatedCreateIsRepeatedUntilActivate) {
  AttachWith({Slot{kUsed}, Slot{kUsed}});
  PUCHAR nonce = nullptr;
  SIZE_T size = 0;
  EXPECT_EQ(rig.engine->CreateEnrollmentAuthenticated(p(), &nonce, &size), WINBIO_E_DATABASE_FULL);
  EXPECT_TRUE(rig.endpoint.requests(IOCTL_MOC_ENROLL_BEGIN).empty());
  rig.endpoint.clearRequests();
  EXPECT_EQ(rig.engine->CreateEnrollment(p()), WINBIO_E_DATABASE_FULL);
  EXPECT_EQ(rig.engine->CreateEnrollment(p()), WINBIO_E_DATABASE_FULL);
  EXPECT_TRUE(rig.endpoint.requests().empty()) << "the stored failure is answered without a request";
  rig.endpoint.answer(IOCTL_MOC_GET_TEMPLATE_LIST, FakeEndpoint::bytes(SlotList({Slot{kUsed}, Slot{kFree}})));
  ASSERT_EQ(rig.engine->Activate(p()), S_OK);
  EXPECT_EQ(rig.engine->CreateEnrollment(p()), S_OK);
  EXPECT_EQ(Sent(IOCTL_MOC_ENROLL_BEGIN), std::vector<Bytes>{Bytes{1}});
}

TEST_F(EngineEnrollTest, SlotsThatNeedAnOpenEnrolment) {
  AttachWith(FreeSlots(2));
  WINBIO_IDENTITY id = AccountSid(1);
  UCHAR sub = 9;
  BOOLEAN dup = 9;
  ULONG detail = 9;
  EXPECT_EQ(rig.engine->UpdateEnrollment(p(), &detail), WINBIO_E_INVALID_DEVICE_STATE);
  EXPECT_EQ(detail, 0u);
  EXPECT_EQ(rig.engine->GetEnrollmentStatus(p(), &detail), WINBIO_E_INVALID_DEVICE_STATE);
  EXPECT_EQ(rig.engine->CheckForDuplicate(p(), &id, &sub, &dup), WINBIO_E_INVALID_DEVICE_STATE);
  EXPECT_EQ(id.Type, 0u);
  EXPECT_EQ(sub, 0);
  EXPECT_EQ(dup, 0);
  EXPECT_EQ(Commit(AccountSid(1), 1), WINBIO_E_INVALID_DEVICE_STATE);
  EXPECT_TRUE(rig.endpoint.requests().empty());
  EXPECT_EQ(rig.engine->CheckForDuplicate(p(), nullptr, &sub, &dup), E_POINTER);
  EXPECT_EQ(rig.engine->CommitEnrollment(p(), nullptr, 1, nullptr, 0), E_POINTER);
}

TEST_F(EngineEnrollTest, CheckForDuplicateReportsTheChipsAnswer) {
  const WINBIO_IDENTITY alice = AccountSid(1);
  const WINBIO_IDENTITY secure = SecureIdentity(2);
  auto reply = [](UCHAR form, UCHAR found, UCHAR sub, const Bytes& wire) {
    Bytes r = {form, found, sub};
    r.insert(r.end(), wire.begin(), wire.end());
    return r;
  };
  struct {
    const char* name;
    FakeEndpoint::Reply check;
    FakeEndpoint::Reply notice;
    HRESULT result;
    BOOLEAN duplicate;
    std::optional<WINBIO_IDENTITY> identity;
    UCHAR subFactor;
    bool noticeSent;
  } cases[] = {
      {"an account's finger", FakeEndpoint::bytes(reply(0, 0, 4, Wire(alice))), FakeEndpoint::bytes({}), S_OK, TRUE,
       alice, 4, true},
      {"a secure identity's finger", FakeEndpoint::bytes(reply(1, 0, 2, Wire(secure))), FakeEndpoint::bytes({}), S_OK,
       TRUE, secure, 2, true},
      {"a new finger", FakeEndpoint::bytes(reply(0, 1, 4, Wire(alice))), {}, S_OK, FALSE, std::nullopt, 0, false},
      {"check fails", FakeEndpoint::fail(STATUS_UNSUCCESSFUL), {}, static_cast<HRESULT>(0xEE08001F), FALSE,
       std::nullopt, 0, false},
      {"notice cancelled", FakeEndpoint::bytes(reply(0, 0, 4, Wire(alice))), FakeEndpoint::fail(STATUS_CANCELLED),
       WINBIO_E_CANCELED, TRUE, alice, 4, true},
  };
  AttachWith(FreeSlots(2));
  ASSERT_EQ(rig.engine->CreateEnrollment(p()), S_OK);
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    rig.endpoint.clearRequests();
    rig.endpoint.answerOnce(IOCTL_MOC_CHECK_DUPLICATE, c.check);
    if (c.noticeSent) rig.endpoint.answerOnce(IOCTL_MOC_DUPLICATE_FOUND, c.notice);
    WINBIO_IDENTITY id;
    std::memset(&id, 0xCC, sizeof id);
    UCHAR sub = 0xCC;
    BOOLEAN dup = 0xCC;
    EXPECT_EQ(rig.engine->CheckForDuplicate(p(), &id, &sub, &dup), c.result);
    EXPECT_EQ(dup, c.duplicate);
    EXPECT_EQ(sub, c.subFactor);
    WINBIO_IDENTITY want = {};
    if (c.identity) {
      want.Type = c.identity->Type;
      if (want.Type == WINBIO_ID_TYPE_SID) {
        want.Value.AccountSid.Size = 28;
        std::memcpy(want.Value.AccountSid.Data, c.identity->Value.AccountSid.Data, 28);
      } else {
        std::memcpy(want.Value.SecureId, c.identity->Value.SecureId, 32);
      }
    }
    EXPECT_EQ(std::memcmp(&id, &want, sizeof id), 0);
    EXPECT_EQ(rig.endpoint.requests(IOCTL_MOC_CHECK_DUPLICATE)[0].outputLength, 35u);
    EXPECT_EQ(rig.endpoint.requests(IOCTL_MOC_DUPLICATE_FOUND).size(), c.noticeSent ? 1u : 0u);
  }
}

TEST_F(EngineEnrollTest, CommitRefusesIdentitiesItCannotStore) {
  auto identity = [](ULONG type, ULONG value) {
    WINBIO_IDENTITY id = {};
    id.Type = type;
    id.Value.Wildcard = value;
    return id;
  };
  WINBIO_IDENTITY longSid = AccountSid(1);  // 36 bytes: more than the chip's identity field
  longSid.Value.AccountSid.Size = 36;
  longSid.Value.AccountSid.Data[1] = 7;
  WINBIO_IDENTITY badCount = AccountSid(1);  // 28 bytes that claim 6 sub-authorities
  badCount.Value.AccountSid.Data[1] = 6;
  struct {
    const char* name;
    WINBIO_IDENTITY identity;
    UCHAR subFactor;
  } cases[] = {
      {"wildcard type with another value", identity(WINBIO_ID_TYPE_WILDCARD, 0x25066283), 1},
      {"null type", identity(WINBIO_ID_TYPE_NULL, 0), 1},
      {"type 5", identity(5, 0), 1},
      {"subfactor 0", AccountSid(1), 0},
      {"SID longer than the identity field", longSid, 1},
      {"SID whose length is not its own", badCount, 1},
  };
  AttachWith(FreeSlots(2));
  ASSERT_EQ(rig.engine->CreateEnrollment(p()), S_OK);
  rig.endpoint.clearRequests();
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Commit(c.identity, c.subFactor), E_INVALIDARG);
  }
  EXPECT_TRUE(rig.endpoint.requests().empty());
  EXPECT_TRUE(g_added.empty());
}

TEST_F(EngineEnrollTest, CommitScansTheSlotsForTheSameIdentity) {
  const WINBIO_IDENTITY alice = AccountSid(1);
  const WINBIO_IDENTITY secure = SecureIdentity(2);
  WINBIO_IDENTITY guid = {};
  guid.Type = WINBIO_ID_TYPE_GUID;
  guid.Value.TemplateGuid = {0x11223344, 0x5566, 0x7788, {1, 2, 3, 4, 5, 6, 7, 8}};
  const Bytes guidWire = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 1, 2, 3, 4, 5, 6, 7, 8,
                          0,    0,    0,    0,    0,    0,    0,    0,    0, 0, 0, 0, 0, 0, 0, 0};
  Bytes secureHash(32);
  ASSERT_EQ(sdcpcli_sha256(secure.Value.SecureId, 32, secureHash.data(), 32), 0);
  const Bytes ours(16, 0x0A), theirs(16, 0x0B);
  struct {
    const char* name;
    std::vector<Slot> slots;
    UCHAR longEntries, hashes;
    WINBIO_IDENTITY identity;
    UCHAR subFactor;
    HRESULT result;
  } cases[] = {
      {"SID under the same subfactor", {Slot{kUsed, 3, Wire(alice)}, Slot{}}, 0, 0, alice, 3,
       WINBIO_E_DUPLICATE_ENROLLMENT},
      {"SID under another subfactor", {Slot{kUsed, 2, Wire(alice)}, Slot{}}, 0, 0, alice, 3, S_OK},
      {"SID in a free slot", {Slot{kFree, 3, Wire(alice)}, Slot{}}, 0, 0, alice, 3, S_OK},
      {"GUID never a duplicate", {Slot{kUsed, 3, guidWire}, Slot{}}, 0, 0, guid, 3, S_OK},
      {"secure identity kept raw", {Slot{kUsed, 3, Wire(secure)}, Slot{}}, 0, 0, secure, 3,
       WINBIO_E_DUPLICATE_ENROLLMENT},
      {"secure identity kept hashed", {Slot{kUsed, 3, secureHash}, Slot{}}, 0, 1, secure, 3,
       WINBIO_E_DUPLICATE_ENROLLMENT},
      {"raw bytes where the chip keeps hashes", {Slot{kUsed, 3, Wire(secure)}, Slot{}}, 0, 1, secure, 3, S_OK},
      {"long entries, this computer", {Slot{kUsed, 3, Wire(secure), ours}, Slot{kFree, 0, Bytes(32, 0), ours}}, 1, 0,
       secure, 3, WINBIO_E_DUPLICATE_ENROLLMENT},
      {"long entries, another computer", {Slot{kUsed, 3, Wire(secure), theirs}, Slot{kFree, 0, Bytes(32, 0), ours}}, 1,
       0, secure, 3, S_OK},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    g_added.clear();
    AttachWith(c.slots, 3, c.longEntries, c.hashes);
    rig.endpoint.answer(IOCTL_MOC_GET_HOST_UUID, FakeEndpoint::bytes(ours));
    ASSERT_EQ(rig.engine->CreateEnrollment(p()), S_OK);
    rig.endpoint.clearRequests();
    EXPECT_EQ(Commit(c.identity, c.subFactor), c.result);
    EXPECT_EQ(rig.endpoint.requests(IOCTL_MOC_GET_HOST_UUID).size(), c.longEntries != 0 ? 1u : 0u);
    const bool committed = c.result == S_OK;
    EXPECT_EQ(g_added.size(), committed ? 1u : 0u);
    EXPECT_EQ(rig.endpoint.requests(IOCTL_MOC_ENROLL_COMMIT).size(), committed ? 1u : 0u);
    EXPECT_EQ(context()->EnrollmentActive, committed ? 0u : 1u);
    ASSERT_EQ(rig.engine->Detach(p()), S_OK);
  }
}

TEST_F(EngineEnrollTest, CommitStoresTheRecordThenCommitsOnTheChip) {
  const WINBIO_IDENTITY alice = AccountSid(1);
  AttachWith(FreeSlots(2));
  ASSERT_EQ(rig.engine->CreateEnrollment(p()), S_OK);
  rig.endpoint.clearRequests();
  UCHAR payload[5] = {1, 2, 3, 4, 5};
  ASSERT_EQ(Commit(alice, 6, payload, sizeof payload), S_OK);
  ASSERT_EQ(g_added.size(), 1u);
  EXPECT_EQ(std::memcmp(&g_added[0].identity, &alice, sizeof alice), 0);
  EXPECT_EQ(g_added[0].record.SubFactor, 6);
  EXPECT_EQ(g_added[0].record.IndexVector, nullptr);
  EXPECT_EQ(g_added[0].record.IndexElementCount, 0u);
  EXPECT_EQ(g_added[0].record.TemplateBlob, nullptr);
  EXPECT_EQ(g_added[0].record.TemplateBlobSize, 0u);
  EXPECT_EQ(g_added[0].record.PayloadBlob, payload);
  EXPECT_EQ(g_added[0].record.PayloadBlobSize, 5u);
  Bytes want = {6};
  Bytes wire = Wire(alice);
  want.insert(want.end(), wire.begin(), wire.end());
  EXPECT_EQ(Sent(IOCTL_MOC_ENROLL_COMMIT), std::vector<Bytes>{want});
  EXPECT_EQ(context()->EnrollmentActive, 0u);
  EXPECT_EQ(Commit(alice, 6), WINBIO_E_INVALID_DEVICE_STATE) << "the enrolment is closed";
}

TEST_F(EngineEnrollTest, CommitFailuresLeaveTheEnrolmentOpen) {
  // No failure deletes a record through another storage adapter's DeleteRecord: a delete by
  // identity could take other enrolments of the finger. (This library's own storage takes back
  // exactly the record it added.)
  struct {
    const char* name;
    std::function<void()> arrange;
    HRESULT result;
    size_t records;
    bool commitSent;
  } cases[] = {
      {"slot list fails",
       [this] {
         rig.endpoint.answerOnce(IOCTL_MOC_GET_TEMPLATE_LIST, FakeEndpoint::fail(STATUS_UNSUCCESSFUL));
       },
       static_cast<HRESULT>(0xEF02001F), 0, false},
      {"no storage interface", [this] { rig.pipeline.StorageInterface = nullptr; }, E_POINTER, 0,
       false},
      {"no AddRecord slot", [this] { storage.AddRecord = nullptr; }, E_NOTIMPL, 0, false},
      {"AddRecord fails", [] { g_addResult = WINBIO_E_DATABASE_FULL; }, WINBIO_E_DATABASE_FULL, 1,
       false},
      {"commit request fails",
       [this] {
         rig.endpoint.answerOnce(IOCTL_MOC_ENROLL_COMMIT, FakeEndpoint::fail(STATUS_UNSUCCESSFUL));
       },
       static_cast<HRESULT>(0xEE04001F), 1, true},
  };
  AttachWith(FreeSlots(2));
  ASSERT_EQ(rig.engine->CreateEnrollment(p()), S_OK);
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    g_added.clear();
    g_deleted.clear();
    g_addResult = S_OK;
    storage.AddRecord = KeepRecord;
    rig.pipeline.StorageInterface = &storage;
    rig.endpoint.clearRequests();
    c.arrange();
    EXPECT_EQ(Commit(AccountSid(1), 1), c.result);
    EXPECT_EQ(g_added.size(), c.records);
    EXPECT_EQ(rig.endpoint.requests(IOCTL_MOC_ENROLL_COMMIT).size(), c.commitSent ? 1u : 0u);
    EXPECT_TRUE(g_deleted.empty());
    EXPECT_EQ(context()->EnrollmentActive, 1u);
  }
  // Nor does a refused commit of the wildcard identity.
  g_added.clear();
  g_deleted.clear();
  rig.endpoint.answerOnce(IOCTL_MOC_ENROLL_COMMIT, FakeEndpoint::fail(STATUS_UNSUCCESSFUL));
  WINBIO_IDENTITY wildcard = {};
  wildcard.Type = WINBIO_ID_TYPE_WILDCARD;
  wildcard.Value.Wildcard = WINBIO_IDENTITY_WILDCARD;
  EXPECT_EQ(Commit(wildcard, 1), static_cast<HRESULT>(0xEE04001F));
  EXPECT_EQ(g_added.size(), 1u);
  EXPECT_TRUE(g_deleted.empty());
  // Discard leaves the enrolment open too: a commit after it is still taken.
  rig.pipeline.StorageInterface = &storage;
  storage.AddRecord = KeepRecord;
  g_addResult = S_OK;
  EXPECT_EQ(rig.engine->DiscardEnrollment(p()), S_OK);
  EXPECT_EQ(Commit(AccountSid(1), 1), S_OK);
}

TEST_F(EngineEnrollTest, EnrolmentParametersAndStatus) {
  AttachWith(FreeSlots(1));
  WINBIO_EXTENDED_ENROLLMENT_PARAMETERS parameters = {16, 4};
  EXPECT_EQ(rig.engine->SetEnrollmentParameters(p(), &parameters), S_OK);
  parameters.Size = 15;
  EXPECT_EQ(rig.engine->SetEnrollmentParameters(p(), &parameters), E_INVALIDARG);
  EXPECT_EQ(rig.engine->SetEnrollmentParameters(p(), nullptr), E_POINTER);

  alignas(8) UCHAR status[376];
  std::memset(status, 0xCC, sizeof status);
  auto* s = reinterpret_cast<PWINBIO_EXTENDED_ENROLLMENT_STATUS>(status);
  EXPECT_EQ(rig.engine->QueryExtendedEnrollmentStatus(p(), s, 375), E_INVALIDARG);
  ASSERT_EQ(rig.engine->QueryExtendedEnrollmentStatus(p(), s, sizeof status), S_OK);
  EXPECT_EQ(Bytes(status + 12, status + 16), (Bytes{8, 0, 0, 0})) << "the factor: fingerprint";
  EXPECT_EQ(status[11], 0xCC) << "nothing else is written";
  EXPECT_EQ(status[16], 0xCC);
  EXPECT_EQ(rig.engine->RefreshCache(p()), S_OK);
  ASSERT_EQ(rig.engine->Detach(p()), S_OK);
  EXPECT_EQ(rig.engine->QueryExtendedEnrollmentStatus(p(), s, sizeof status), WINBIO_E_INVALID_DEVICE_STATE);
  EXPECT_EQ(rig.engine->RefreshCache(p()), WINBIO_E_INVALID_DEVICE_STATE);
  EXPECT_EQ(rig.engine->DiscardEnrollment(p()), WINBIO_E_INVALID_DEVICE_STATE);
}

}  // namespace
