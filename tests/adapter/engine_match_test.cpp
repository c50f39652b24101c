// Verification and identification on a scripted endpoint: the match on the chip, the outcome and
// the identify report sent to the driver, the results, and the identify counters in the main
// database file.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "EngineFixture.h"
#include "IdentifyStatistics.h"
#include "StateRoot.h"
#include "TraceHexDump.h"
#include "platform/console_session.h"
#include "platform/trace_test.h"

namespace {

using platform::test::ConsoleLockState;
using platform::test::consoleSession;

const ULONG kChipFailure = 0xEE05001F;  // the match request failed with STATUS_UNSUCCESSFUL (31)

// Fixture for the match slots: each test starts attached, and its helpers call the engine with
// marked output values so the checks can tell which outputs the engine wrote and which it left
// alone.
class EngineMatchTest : public EngineFixture {
 protected:
  void SetUp() override { Attach(); }

  // Holds the three outputs of VerifyFeatureSet. They start as E_FAIL, 0xEE and 0xEEEE, so any
  // output the engine never sets shows up as a mismatch.
  struct Verified {
    HRESULT result;
    BOOLEAN match;
    ULONG detail;
  };
  // Copies the requested identity so the engine gets a writable one. Payload and hash start as the
  // non-null marker 1 with size 9, so the checks below prove the engine resets them to null and 0
  // on every result except E_INVALIDARG.
  Verified Verify(const WINBIO_IDENTITY& requested, UCHAR subFactor) {
    WINBIO_IDENTITY id = requested;
    Verified v = {E_FAIL, 0xEE, 0xEEEE};
    PUCHAR payload = reinterpret_cast<PUCHAR>(1), hash = reinterpret_cast<PUCHAR>(1);
    SIZE_T payloadSize = 9, hashSize = 9;
    v.result = rig.engine->VerifyFeatureSet(p(), &id, subFactor, &v.match, &payload, &payloadSize, &hash, &hashSize,
                                           &v.detail);
    // The early return matters: the payload and hash still hold the marker 1 and size 9 here, so
    // the checks below would fail.
    if (v.result == E_INVALIDARG) return v;  // refused before the outputs are touched
    EXPECT_EQ(payload, nullptr);
    EXPECT_EQ(payloadSize, 0u);
    EXPECT_EQ(hash, nullptr);
    EXPECT_EQ(hashSize, 0u);
    return v;
  }

  // Holds what IdentifyFeatureSet writes. subFactor and detail start at 0xEE and 0xEEEE, so the
  // expected 0 values prove the engine wrote them.
  struct Identified {
    HRESULT result;
    WINBIO_IDENTITY identity;
    UCHAR subFactor;
    ULONG detail;
  };
  Identified Identify() {
    Identified r = {E_FAIL, {}, 0xEE, 0xEEEE};
    // The identity is filled with 0xCC bytes. The no-identity cases then compare it with an
    // all-zero identity, which proves the engine clears it rather than leaving it untouched.
    std::memset(&r.identity, 0xCC, sizeof r.identity);
    // Payload and hash are not checked here, unlike in Verify. They start null.
    PUCHAR payload = nullptr, hash = nullptr;
    SIZE_T payloadSize = 9, hashSize = 9;
    r.result = rig.engine->IdentifyFeatureSet(p(), &r.identity, &r.subFactor, &payload, &payloadSize, &hash,
                                              &hashSize, &r.detail);
    return r;
  }

  // Collects the one-byte input of each IOCTL_MOC_MATCH_OUTCOME request, in order. An input of the
  // wrong size fails the check. An empty input is recorded as 0xEE so the comparison fails instead
  // of reading past the end.
  std::vector<uint8_t> OutcomesSent() {
    std::vector<uint8_t> out;
    for (const Bytes& b : Sent(IOCTL_MOC_MATCH_OUTCOME)) {
      EXPECT_EQ(b.size(), 1u);
      out.push_back(b.empty() ? 0xEE : b[0]);
    }
    return out;
  }
};

// Each case scripts one match reply and checks the result, the match flag, the detail and the
// single outcome byte. The outcome is 0 whenever the chip matched a template, even when the SID or
// subfactor then differs. For example, in "other subfactor" the chip matched subfactor 3 and 2 was
// asked: the result is no match, yet outcome 0 is still sent. Subfactor 255 accepts any subfactor.
// Status 12 in the reply comes back as detail 8, while 5 passes through as 5.
TEST_F(EngineMatchTest, VerifyComparesTheMatchedSidAndSubfactor) {
  const WINBIO_IDENTITY alice = AccountSid(1);
  const WINBIO_IDENTITY bob = AccountSid(2);
  WINBIO_IDENTITY empty = alice;
  empty.Value.AccountSid.Size = 0;
  WINBIO_IDENTITY head = alice;  // the SID's first 8 bytes only: the head every account shares
  head.Value.AccountSid.Size = 8;
  struct {
    const char* name;
    FakeEndpoint::Reply reply;
    WINBIO_IDENTITY requested;
    UCHAR subFactor;
    HRESULT result;
    BOOLEAN match;
    ULONG detail;
    uint8_t outcome;
  } cases[] = {
      {"any subfactor", FakeEndpoint::bytes(MatchReplyBytes(0, 3, Wire(alice))), alice, 255, S_OK, TRUE, 0, 0},
      {"same subfactor", FakeEndpoint::bytes(MatchReplyBytes(0, 3, Wire(alice))), alice, 3, S_OK, TRUE, 0, 0},
      {"other subfactor", FakeEndpoint::bytes(MatchReplyBytes(0, 3, Wire(alice))), alice, 2, WINBIO_E_NO_MATCH, FALSE,
       0, 0},
      {"other account", FakeEndpoint::bytes(MatchReplyBytes(0, 3, Wire(alice))), bob, 255, WINBIO_E_NO_MATCH, FALSE, 0,
       0},
      {"empty SID matches nothing", FakeEndpoint::bytes(MatchReplyBytes(0, 3, Wire(alice))), empty, 255,
       WINBIO_E_NO_MATCH, FALSE, 0, 0},
      {"cut-off SID matches nothing", FakeEndpoint::bytes(MatchReplyBytes(0, 3, Wire(alice))), head, 255,
       WINBIO_E_NO_MATCH, FALSE, 0, 0},
      {"chip matched a secure identity", FakeEndpoint::bytes(MatchReplyBytes(0, 3, Wire(SecureIdentity(1)))), alice,
       255, WINBIO_E_NO_MATCH, FALSE, 0, 0},
      {"no template matched", FakeEndpoint::bytes(MatchReplyBytes(11, 0, Bytes(32, 0))), alice, 255,
       WINBIO_E_NO_MATCH, FALSE, 0, 11},
      {"bad capture 12", FakeEndpoint::bytes(MatchReplyBytes(12, 0, Bytes(32, 0))), alice, 255, WINBIO_E_BAD_CAPTURE,
       FALSE, 8, 11},
      {"bad capture 5", FakeEndpoint::bytes(MatchReplyBytes(5, 0, Bytes(32, 0))), alice, 255, WINBIO_E_BAD_CAPTURE,
       FALSE, 5, 11},
      {"match request fails", FakeEndpoint::fail(STATUS_UNSUCCESSFUL), alice, 255, static_cast<HRESULT>(kChipFailure),
       FALSE, 0, 11},
  };
  // The request log is cleared before each case so the checks see only this call. answerOnce
  // scripts just the next match request.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    rig.endpoint.clearRequests();
    rig.endpoint.answerOnce(IOCTL_MOC_MATCH, c.reply);
    Verified v = Verify(c.requested, c.subFactor);
    EXPECT_EQ(v.result, c.result);
    EXPECT_EQ(v.match, c.match);
    EXPECT_EQ(v.detail, c.detail);
    EXPECT_EQ(OutcomesSent(), std::vector<uint8_t>{c.outcome});
    auto match = rig.endpoint.requests(IOCTL_MOC_MATCH);
    ASSERT_EQ(match.size(), 1u);
    EXPECT_TRUE(match[0].input.empty()) << "the plain form carries no nonce";
    // The plain form sends an empty input and asks for a 94-byte reply.
    EXPECT_EQ(match[0].outputLength, 94u);
    EXPECT_TRUE(rig.endpoint.requests(IOCTL_MOC_IDENTIFY_REPORT).empty()) << "verification reports nothing";
  }

  // Subfactor 0 is refused with E_INVALIDARG before anything is sent to the endpoint.
  rig.endpoint.clearRequests();
  EXPECT_EQ(Verify(alice, 0).result, E_INVALIDARG);
  EXPECT_TRUE(rig.endpoint.requests().empty());
}

// Identify hands back only account SIDs. When the chip matched a secure identity, the result is
// WINBIO_E_UNKNOWN_ID, but the subfactor (4) and outcome 0 still come back, as for a SID match.
TEST_F(EngineMatchTest, IdentifyReturnsOnlyAccountSids) {
  const WINBIO_IDENTITY alice = AccountSid(1);
  struct {
    const char* name;
    FakeEndpoint::Reply reply;
    HRESULT result;
    bool sid;
    UCHAR subFactor;
    ULONG detail;
    uint8_t outcome;
  } cases[] = {
      {"matched SID", FakeEndpoint::bytes(MatchReplyBytes(0, 4, Wire(alice))), S_OK, true, 4, 0, 0},
      {"matched secure identity", FakeEndpoint::bytes(MatchReplyBytes(0, 4, Wire(SecureIdentity(3)))),
       WINBIO_E_UNKNOWN_ID, false, 4, 0, 0},
      {"no template matched", FakeEndpoint::bytes(MatchReplyBytes(11, 0, Bytes(32, 0))), WINBIO_E_UNKNOWN_ID, false, 0,
       0, 11},
      {"bad capture", FakeEndpoint::bytes(MatchReplyBytes(12, 0, Bytes(32, 0))), WINBIO_E_BAD_CAPTURE, false, 0, 8, 11},
      {"match request fails", FakeEndpoint::fail(STATUS_UNSUCCESSFUL), static_cast<HRESULT>(kChipFailure), false, 0, 0,
       11},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    rig.endpoint.clearRequests();
    rig.endpoint.answerOnce(IOCTL_MOC_MATCH, c.reply);
    Identified r = Identify();
    EXPECT_EQ(r.result, c.result);
    EXPECT_EQ(r.subFactor, c.subFactor);
    EXPECT_EQ(r.detail, c.detail);
    // A matched SID is returned in full: 28 bytes, identical to the enrolled account.
    if (c.sid) {
      EXPECT_EQ(r.identity.Type, WINBIO_ID_TYPE_SID);
      EXPECT_EQ(r.identity.Value.AccountSid.Size, 28u);
      EXPECT_EQ(std::memcmp(r.identity.Value.AccountSid.Data, alice.Value.AccountSid.Data, 28), 0);
    } else {
      WINBIO_IDENTITY empty = {};
      EXPECT_EQ(std::memcmp(&r.identity, &empty, sizeof empty), 0) << "the identity stays cleared";
    }
    EXPECT_EQ(OutcomesSent(), std::vector<uint8_t>{c.outcome});
    // The report: kind 2, the outcome, then metrics words 1-6 (zero after a failed request).
    auto reports = Sent(IOCTL_MOC_IDENTIFY_REPORT);
    ASSERT_EQ(reports.size(), 1u);
    // The report is 26 bytes: the kind and outcome bytes, then six 4-byte words. Word w starts at
    // offset 2 + 4(w - 1), so word 6 fills bytes 22 to 25.
    Bytes want(26, 0);
    want[0] = 2;
    want[1] = c.outcome;
    // Only a successful match request puts metrics words into the report.
    if (c.reply.status == STATUS_SUCCESS)
      for (int w = 1; w <= 6; ++w) PutLe32(want, 2 + 4 * (w - 1), MetricWord(w));
    EXPECT_EQ(reports[0], want);
  }
}

// When the outcome request fails, the slot ends with a mapped error. Cancelled becomes
// WINBIO_E_CANCELED and the refusal becomes device failure. No identity is returned and no report
// is sent. Verify ends with the same result.
TEST_F(EngineMatchTest, AFailedOutcomeRequestEndsTheSlot) {
  struct {
    const char* name;
    NTSTATUS status;
    HRESULT result;
  } cases[] = {{"cancelled", STATUS_CANCELLED, WINBIO_E_CANCELED},
               {"refused", STATUS_NOT_SUPPORTED, WINBIO_E_DEVICE_FAILURE}};
  // The console is locked so the statistics path would run if the slot went that far.
  consoleSession().setLockState(ConsoleLockState::Locked);
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // answer, unlike answerOnce, keeps both replies in place for Identify and the Verify call that
    // follows, and for both cases.
    rig.endpoint.answer(IOCTL_MOC_MATCH, FakeEndpoint::bytes(MatchReplyBytes(0, 4, Wire(AccountSid(1)))));
    rig.endpoint.answer(IOCTL_MOC_MATCH_OUTCOME, FakeEndpoint::fail(c.status));
    rig.endpoint.clearRequests();
    Identified r = Identify();
    EXPECT_EQ(r.result, c.result);
    // Type 0 over the 0xCC fill shows the identity was cleared.
    EXPECT_EQ(r.identity.Type, 0u) << "no identity";
    EXPECT_TRUE(rig.endpoint.requests(IOCTL_MOC_IDENTIFY_REPORT).empty());
    EXPECT_EQ(Verify(AccountSid(1), 255).result, c.result);
  }
}

// A failed report request still leaves the identification at S_OK.
TEST_F(EngineMatchTest, AFailedIdentifyReportChangesNothing) {
  rig.endpoint.answer(IOCTL_MOC_MATCH, FakeEndpoint::bytes(MatchReplyBytes(0, 4, Wire(AccountSid(1)))));
  rig.endpoint.answer(IOCTL_MOC_IDENTIFY_REPORT, FakeEndpoint::fail(STATUS_UNSUCCESSFUL));
  EXPECT_EQ(Identify().result, S_OK);
}

// With a 32-byte nonce, the nonce itself is the match request. The reply's 32-byte authorization
// comes back through auth and authSize next to the secure identity. The outcome and report are
// sent as in the plain form.
TEST_F(EngineMatchTest, AuthenticatedIdentifyReturnsTheSecureIdentityAndAuthorization) {
  const WINBIO_IDENTITY secure = SecureIdentity(7);
  const Bytes authorization(32, 0xA7);
  const Bytes nonce(32, 0x3C);
  rig.endpoint.answerOnce(IOCTL_MOC_MATCH, FakeEndpoint::bytes(MatchReplyBytes(0, 6, Wire(secure), authorization)));
  WINBIO_IDENTITY id = {};
  UCHAR subFactor = 0;
  ULONG detail = 9;
  PUCHAR auth = nullptr;
  SIZE_T authSize = 0;
  ASSERT_EQ(rig.engine->IdentifyFeatureSetAuthenticated(p(), nonce.data(), nonce.size(), &id, &subFactor, &detail,
                                                        &auth, &authSize),
            S_OK);
  EXPECT_EQ(id.Type, WINBIO_ID_TYPE_SECURE_ID);
  EXPECT_EQ(std::memcmp(id.Value.SecureId, secure.Value.SecureId, 32), 0);
  EXPECT_EQ(subFactor, 6);
  EXPECT_EQ(detail, 0u);
  ASSERT_EQ(authSize, 32u);
  ASSERT_NE(auth, nullptr);
  EXPECT_EQ(Bytes(auth, auth + 32), authorization);
  EXPECT_EQ(Sent(IOCTL_MOC_MATCH), std::vector<Bytes>{nonce}) << "the nonce is the request";
  EXPECT_EQ(OutcomesSent(), std::vector<uint8_t>{0});
  EXPECT_EQ(Sent(IOCTL_MOC_IDENTIFY_REPORT).size(), 1u);

  // A nonce size of 0 asks in the plain form: an account comes back, with no authorization.
  rig.endpoint.clearRequests();
  // The nonce pointer is valid but the size is 0. The request goes out with an empty input, as the
  // plain form does, and auth is reset to null and 0.
  rig.endpoint.answerOnce(IOCTL_MOC_MATCH, FakeEndpoint::bytes(MatchReplyBytes(0, 2, Wire(AccountSid(5)))));
  ASSERT_EQ(rig.engine->IdentifyFeatureSetAuthenticated(p(), nonce.data(), 0, &id, &subFactor, &detail, &auth,
                                                        &authSize),
            S_OK);
  EXPECT_EQ(id.Type, WINBIO_ID_TYPE_SID);
  EXPECT_EQ(auth, nullptr);
  EXPECT_EQ(authSize, 0u);
  EXPECT_EQ(Sent(IOCTL_MOC_MATCH), std::vector<Bytes>{Bytes{}});

  // Bad captures and unknown fingers come back as in the plain form.
  rig.endpoint.answerOnce(IOCTL_MOC_MATCH, FakeEndpoint::bytes(MatchReplyBytes(12, 0, Bytes(32, 0), Bytes(32, 0))));
  // Status 12 maps to WINBIO_E_BAD_CAPTURE with detail 8, exactly as in the plain form.
  EXPECT_EQ(rig.engine->IdentifyFeatureSetAuthenticated(p(), nonce.data(), nonce.size(), &id, &subFactor, &detail,
                                                        &auth, &authSize),
            WINBIO_E_BAD_CAPTURE);
  EXPECT_EQ(detail, 8u);
}

// Null pointers give E_POINTER even while attached; a null nonce is refused even with size 0.
// After Detach, valid pointers give WINBIO_E_INVALID_DEVICE_STATE. No call reaches the endpoint.
TEST_F(EngineMatchTest, SlotsCheckPointersThenTheContext) {
  WINBIO_IDENTITY id = AccountSid(1);
  BOOLEAN match = 0;
  PUCHAR blob = nullptr;
  SIZE_T size = 0;
  ULONG detail = 0;
  UCHAR sub = 0;
  const UCHAR nonce[32] = {};
  EXPECT_EQ(rig.engine->VerifyFeatureSet(nullptr, &id, 1, &match, &blob, &size, &blob, &size, &detail), E_POINTER);
  EXPECT_EQ(rig.engine->VerifyFeatureSet(p(), &id, 1, &match, &blob, &size, &blob, &size, nullptr), E_POINTER);
  EXPECT_EQ(rig.engine->IdentifyFeatureSet(p(), &id, &sub, &blob, nullptr, &blob, &size, &detail), E_POINTER);
  EXPECT_EQ(rig.engine->IdentifyFeatureSetAuthenticated(p(), nullptr, 0, &id, &sub, &detail, &blob, &size), E_POINTER);
  ASSERT_EQ(rig.engine->Detach(p()), S_OK);
  EXPECT_EQ(rig.engine->VerifyFeatureSet(p(), &id, 1, &match, &blob, &size, &blob, &size, &detail),
            WINBIO_E_INVALID_DEVICE_STATE);
  EXPECT_EQ(rig.engine->IdentifyFeatureSet(p(), &id, &sub, &blob, &size, &blob, &size, &detail),
            WINBIO_E_INVALID_DEVICE_STATE);
  EXPECT_EQ(rig.engine->IdentifyFeatureSetAuthenticated(p(), nonce, 32, &id, &sub, &detail, &blob, &size),
            WINBIO_E_INVALID_DEVICE_STATE);
  EXPECT_TRUE(rig.endpoint.requests().empty());
}

// ---- Identify statistics ----

const std::string kMainFile = "C:\\Windows\\System32\\WinBioDatabase\\0A0A09AC-31A1-4880-9AC8-B1FF3C9E94EB.DAT";

// Adds a StateRoot, which maps the database path to a host file that the tests write before a call
// and read back after it.
class IdentifyStatisticsTest : public EngineMatchTest {
 protected:
  // Builds a main file with the given header length, counters 100, 200, 300, 400 and 500, two
  // records and a two-byte trailer.
  Bytes MainFile(uint16_t headerLength = 29) {
    fixtures::MainFile f;
    f.headerLength = headerLength;
    for (uint32_t i = 0; i < 5; ++i) f.counters[i] = 100 * (i + 1);
    f.records = {fixtures::Record(16, 1), fixtures::Record(16, 2)};
    f.trailer = {0xFE, 0xED};
    return fixtures::Build(f);
  }
  // Counter i is read from bytes 9 + 4i. Counter 0 is at bytes 9 to 12 and counter 4 at bytes 25
  // to 28, so the five counters end exactly at byte 29, the default header length.
  static uint32_t Counter(const Bytes& file, int i) {
    uint32_t v = 0;
    std::memcpy(&v, &file[9 + 4 * i], 4);
    return v;
  }
  StateRoot root;
};

// Each identification on a locked console adds 1 to counter 0 (attempts) and 1 to the counter for
// its result. Everything before byte 9 and from byte 29 on stays the same. A secure-identity match
// counts as a success even though Identify returns WINBIO_E_UNKNOWN_ID.
TEST_F(IdentifyStatisticsTest, ALockedIdentificationCountsByItsResult) {
  ASSERT_TRUE(root.ok());
  consoleSession().setLockState(ConsoleLockState::Locked);
  struct {
    const char* name;
    FakeEndpoint::Reply reply;
    int counter;  // besides attempts: 1 successes, 2 bad captures, 3 unknown, 4 other errors
  } cases[] = {
      {"matched", FakeEndpoint::bytes(MatchReplyBytes(0, 1, Wire(AccountSid(1)))), 1},
      {"matched a secure identity", FakeEndpoint::bytes(MatchReplyBytes(0, 1, Wire(SecureIdentity(1)))), 1},
      {"unknown finger", FakeEndpoint::bytes(MatchReplyBytes(11, 0, Bytes(32, 0))), 3},
      {"bad capture", FakeEndpoint::bytes(MatchReplyBytes(12, 0, Bytes(32, 0))), 2},
      {"match request fails", FakeEndpoint::fail(STATUS_UNSUCCESSFUL), 4},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The file is rewritten before each case, so every case starts from 100 to 500.
    const Bytes before = MainFile();
    root.put(kMainFile, before);
    rig.endpoint.answerOnce(IOCTL_MOC_MATCH, c.reply);
    Identify();
    const Bytes after = root.get(kMainFile);
    ASSERT_EQ(after.size(), before.size());
    for (int i = 0; i < 5; ++i)
      EXPECT_EQ(Counter(after, i), Counter(before, i) + (i == 0 || i == c.counter ? 1u : 0u)) << "counter " << i;
    EXPECT_TRUE(std::equal(after.begin(), after.begin() + 9, before.begin()));
    EXPECT_TRUE(std::equal(after.begin() + 29, after.end(), before.begin() + 29)) << "records and trailer kept";
    EXPECT_EQ(Sent(IOCTL_MOC_IDENTIFY_REPORT).size(), 1u);
    rig.endpoint.clearRequests();
  }
  // The authenticated form counts as well.
  root.put(kMainFile, MainFile());
  rig.endpoint.answerOnce(IOCTL_MOC_MATCH, FakeEndpoint::bytes(MatchReplyBytes(11, 0, Bytes(32, 0), Bytes(32, 0))));
  // These outputs are left uninitialized. Only the result and the file are checked.
  WINBIO_IDENTITY id;
  UCHAR sub;
  ULONG detail;
  PUCHAR auth;
  SIZE_T authSize;
  const UCHAR nonce[32] = {};
  EXPECT_EQ(rig.engine->IdentifyFeatureSetAuthenticated(p(), nonce, 32, &id, &sub, &detail, &auth, &authSize),
            WINBIO_E_UNKNOWN_ID);
  EXPECT_EQ(Counter(root.get(kMainFile), 3), 401u);
}

// Bytes 7 and 8 are where these cases put the header length. The values are 28, one byte short of
// the counters' end, and 0xFFFF, beyond the file's end. In every case the identification succeeds
// and the report goes out, but the file is left exactly as it was or is not created.
TEST_F(IdentifyStatisticsTest, OnlyALockedConsoleWithAWellFormedFileIsCounted) {
  ASSERT_TRUE(root.ok());
  Bytes shortHeader = MainFile();
  shortHeader[7] = 28;
  Bytes headerPastTheFile = MainFile();
  headerPastTheFile[7] = 0xFF;
  headerPastTheFile[8] = 0xFF;
  Bytes wrongMagic = MainFile();
  wrongMagic[0] ^= 1;
  struct {
    const char* name;
    ConsoleLockState lock;
    std::optional<Bytes> file;
  } cases[] = {
      {"unlocked", ConsoleLockState::Unlocked, MainFile()},
      {"unknown lock state", ConsoleLockState::Unknown, MainFile()},
      {"header length 28", ConsoleLockState::Locked, shortHeader},
      {"header past the file", ConsoleLockState::Locked, headerPastTheFile},
      {"wrong magic", ConsoleLockState::Locked, wrongMagic},
      {"28-byte file", ConsoleLockState::Locked, Bytes{}},
      {"no file", ConsoleLockState::Locked, std::nullopt},
  };
  const Bytes whole = MainFile();
  // This case is filled in after the table because it needs a prefix of a whole file. 28 bytes
  // cuts off the last byte of counter 4.
  cases[5].file = Bytes(whole.begin(), whole.begin() + 28);
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The path is removed before each case so the "no file" case really has none. remove returns
    // false without throwing when nothing is there.
    std::filesystem::remove(root.host(kMainFile));
    if (c.file) root.put(kMainFile, *c.file);
    consoleSession().setLockState(c.lock);
    rig.endpoint.clearRequests();
    rig.endpoint.answerOnce(IOCTL_MOC_MATCH, FakeEndpoint::bytes(MatchReplyBytes(0, 1, Wire(AccountSid(1)))));
    Identified r = Identify();
    EXPECT_EQ(r.result, S_OK) << "the identity comes back whatever the file";
    EXPECT_EQ(r.identity.Type, WINBIO_ID_TYPE_SID);
    EXPECT_EQ(Sent(IOCTL_MOC_IDENTIFY_REPORT).size(), 1u) << "the report goes out whatever the file";
    if (c.file)
      EXPECT_EQ(root.get(kMainFile), *c.file) << "byte for byte as it was";
    else
      EXPECT_FALSE(root.exists(kMainFile)) << "no file is made";
  }
  // Something at the path that cannot be measured as a file (a folder) is taken as no file.
  std::filesystem::remove(root.host(kMainFile));
  // A directory at the path is treated as no file. Identification still succeeds and the directory
  // stays.
  std::filesystem::create_directories(root.host(kMainFile));
  consoleSession().setLockState(ConsoleLockState::Locked);
  rig.endpoint.answerOnce(IOCTL_MOC_MATCH, FakeEndpoint::bytes(MatchReplyBytes(0, 1, Wire(AccountSid(1)))));
  EXPECT_EQ(Identify().result, S_OK);
  EXPECT_TRUE(std::filesystem::is_directory(root.host(kMainFile)));
}

// With a 40-byte header the counters are still at bytes 9 to 28. Attempts goes 100 to 101 and
// successes 200 to 201, and bytes 29 on, including the 11 extra header bytes, are kept. The ".new"
// check shows no temporary file remains.
TEST_F(IdentifyStatisticsTest, ALongerHeaderKeepsItsExtraBytes) {
  ASSERT_TRUE(root.ok());
  consoleSession().setLockState(ConsoleLockState::Locked);
  const Bytes before = MainFile(40);
  root.put(kMainFile, before);
  rig.endpoint.answerOnce(IOCTL_MOC_MATCH, FakeEndpoint::bytes(MatchReplyBytes(0, 1, Wire(AccountSid(1)))));
  Identify();
  const Bytes after = root.get(kMainFile);
  ASSERT_EQ(after.size(), before.size());
  EXPECT_EQ(Counter(after, 0), 101u);
  EXPECT_EQ(Counter(after, 1), 201u);
  EXPECT_TRUE(std::equal(after.begin() + 29, after.end(), before.begin() + 29));
  EXPECT_FALSE(root.exists(kMainFile + ".new")) << "no temporary file is left behind";
}

// Calls the statistics functions directly. A good file loads counter 4 into OtherErrors as 500.
// For a refused file, read returns false and leaves the Attempts value of 7 set beforehand, and
// write returns false without touching the file.
TEST_F(IdentifyStatisticsTest, ReadAndWriteLeaveTheCountersAloneOnAFileTheyRefuse) {
  ASSERT_TRUE(root.ok());
  std::strcpy(context()->StatisticsPath, kMainFile.c_str());
  root.put(kMainFile, MainFile());
  ASSERT_TRUE(ReadIdentifyStatistics(context()));
  EXPECT_EQ(context()->Statistics.OtherErrors, 500u);
  Bytes refused = MainFile();
  refused[7] = 28;
  root.put(kMainFile, refused);
  context()->Statistics.Attempts = 7;
  EXPECT_FALSE(ReadIdentifyStatistics(context()));
  EXPECT_EQ(context()->Statistics.Attempts, 7u);
  EXPECT_FALSE(WriteIdentifyStatistics(context()));
  EXPECT_EQ(root.get(kMainFile), refused);
}

// 20 bytes at width 16 make two lines: 16 bytes, then the remaining 4. Traces are cleared first so
// only this dump is counted.
TEST(TraceHexDumpTest, LinesOfTheGivenWidth) {
  EndpointRig rig;  // the adapter's trace provider registered
  platform::test::clearTraces();
  Bytes bytes(20);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(0xA0 + i);
  TraceHexDump("PREFIX", bytes.data(), bytes.size(), 16);
  auto lines = platform::test::traces(platform::test::TraceFilter().withFirstArgument("PREFIX"));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].text.find("A0 A1 A2 A3 A4 A5 A6 A7 A8 A9 AA AB AC AD AE AF "), std::string::npos);
  EXPECT_NE(lines[1].text.find("B0 B1 B2 B3 "), std::string::npos);
  // The second line holds only bytes 16 to 19 and none from the first line.
  EXPECT_EQ(lines[1].text.find("AF"), std::string::npos);
}

}  // namespace
