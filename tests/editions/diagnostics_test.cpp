// Diagnostic outputs through a driver edition: the enrolment-record pipe, the image dumps and the
// identify reports in the event log.
#include <filesystem>
#include <fstream>
#include <regex>

#include "SensorRig.h"
#include "platform/pipes_test.h"
#include "platform/trace_test.h"
#include "platform/win32_services_test.h"
#include "util/BmpImage.h"

namespace {

using Bytes = std::vector<uint8_t>;
namespace fs = std::filesystem;

constexpr char kPipe[] = "\\\\.\\Pipe\\EnrollRecordPipe";
constexpr uint8_t kEventLogBit = 0x04;  // capability byte 2
constexpr DWORD kUnsuccessful = ERROR_GEN_FAILURE;
// The harness's SMBIOS UUID 00 11 22 .. FF as the host UUID holds it (first three fields swapped).
const std::string kHostFolder = "33221100-5544-7766-8899-aabbccddeeff";

Bytes le32(uint32_t v) {
  return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
          static_cast<uint8_t>(v >> 24)};
}

// A BMP reader of its own: headers by offset, rows bottom-up, three bytes per pixel, rows padded
// to four bytes. Returns the picture top row first, one grey byte per pixel (all three channels
// must agree).
struct Picture {
  int width = 0, height = 0, bits = 0;
  std::vector<Bytes> rows;  // top first
};
std::optional<Picture> decodeBmp(const std::string& file) {
  auto at = [&](size_t o, int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; ++i) v |= static_cast<uint32_t>(static_cast<uint8_t>(file[o + i])) << (8 * i);
    return v;
  };
  if (file.size() < 54 || file.compare(0, 2, "BM") != 0 || at(2, 4) != file.size()) return std::nullopt;
  Picture p;
  p.width = static_cast<int>(at(18, 4));
  p.height = static_cast<int>(at(22, 4));
  p.bits = static_cast<int>(at(28, 2));
  const size_t offset = at(10, 4);
  const size_t stride = (static_cast<size_t>(p.width) * 3 + 3) / 4 * 4;
  if (p.bits != 24 || p.height <= 0 || offset + stride * p.height != file.size()) return std::nullopt;
  p.rows.resize(p.height);
  for (int fileRow = 0; fileRow < p.height; ++fileRow) {
    Bytes& row = p.rows[p.height - 1 - fileRow];
    for (int x = 0; x < p.width; ++x) {
      const size_t px = offset + fileRow * stride + x * 3;
      if (file[px] != file[px + 1] || file[px] != file[px + 2]) return std::nullopt;
      row.push_back(static_cast<uint8_t>(file[px]));
    }
  }
  return p;
}

std::string readHostFile(const std::string& host) {
  std::ifstream in(host, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class DiagnosticsTest : public SensorRig {
 protected:
  void SetUp() override {
    platform::test::eventLog().clear();
    platform::test::clearTraces();
    char root[] = "/tmp/kva-diag-XXXXXX";
    ASSERT_NE(mkdtemp(root), nullptr);
    root_ = root;
    ASSERT_TRUE(platform::test::files().setStateRoot(root_));
  }
  void TearDown() override {
    SensorRig::TearDown();
    fs::remove_all(root_);
  }
  DWORD pipe(uint8_t operation) { return send(IOCTL_MOC_ENROLL_PIPE, {operation}).error; }
  DWORD imageSize(uint32_t size) { return send(IOCTL_MOC_SET_IMAGE_SIZE, le32(size)).error; }
  DWORD sample(const Bytes& outcome) { return send(IOCTL_MOC_SAMPLE_OUTCOME, outcome).error; }
  // An enrolment capture: CapturePurpose becomes 4.
  void enrolmentCapture() {
    sim->faults().captureStatuses({3, 0});
    RigCapture& c = capture(WINBIO_PURPOSE_ENROLL);
    ASSERT_EQ(result(c), 0u);
  }
  // The dump files below C:\KvaMocWbdi, by path relative to it.
  std::vector<std::string> dumps() {
    std::vector<std::string> out;
    const fs::path base = *platform::test::files().hostPath("C:\\KvaMocWbdi");
    if (!fs::exists(base)) return out;
    for (const auto& e : fs::recursive_directory_iterator(base))
      if (e.is_regular_file()) out.push_back(fs::relative(e.path(), base).string());
    std::sort(out.begin(), out.end());
    return out;
  }
  std::string root_;
};

TEST_F(DiagnosticsTest, EnrolmentRecordPerSampleOnThePipe) {
  start(config());
  ASSERT_EQ(pipe(1), 0u);
  ASSERT_EQ(imageSize(5120), 0u);
  auto client = platform::test::pipes().connect(kPipe);
  ASSERT_TRUE(client);
  ASSERT_EQ(send(IOCTL_MOC_ENROLL_BEGIN, {3}).error, 0u);
  enrolmentCapture();
  ASSERT_EQ(send(IOCTL_MOC_CHECK_SAMPLE, {4}, 9).error, 0u);
  ASSERT_EQ(send(IOCTL_MOC_CHECK_SAMPLE, {4}, 9).error, 0u);
  const Bytes outcome = {7, 0x10, 0x27, 0, 0, 0x20, 0x4E, 0, 0};
  ASSERT_EQ(sample(outcome), 0u);
  ASSERT_EQ(sample(Bytes{0, 1, 0, 0, 0, 2, 0, 0, 0}), 0u);
  RigReply stats = send(IOCTL_MOC_GET_IDENTIFY_STATS, {}, 5);
  ASSERT_EQ(stats.error, 0u);

  auto first = client->readMessage();
  ASSERT_TRUE(first);
  ASSERT_EQ(first->size(), 5135u);
  EXPECT_EQ((*first)[0], 1) << "one enrolment begun";
  EXPECT_EQ((*first)[1], 2) << "two enrolment sample checks";
  EXPECT_EQ(Bytes(first->begin() + 2, first->begin() + 11), outcome);
  EXPECT_EQ(Bytes(first->begin() + 11, first->begin() + 15), Bytes(stats.out.begin() + 1, stats.out.end()))
      << "the last capture poll's time";
  EXPECT_EQ(Bytes(first->begin() + 15, first->end()), Bytes(5120, 0));
  auto second = client->readMessage();
  ASSERT_TRUE(second);
  EXPECT_EQ((*second)[2], 0);
  EXPECT_FALSE(client->readMessage()) << "one message per sample";
  EXPECT_EQ(client->pending(), 0u);
}

TEST_F(DiagnosticsTest, RecordsNeverWaitForTheReader) {
  start(config());
  ASSERT_EQ(pipe(1), 0u);
  ASSERT_EQ(imageSize(5120), 0u);
  enrolmentCapture();
  const Bytes outcome(9, 0);
  // No client yet: the record fails and is only traced; the request still succeeds.
  EXPECT_EQ(sample(outcome), 0u);
  EXPECT_FALSE(platform::test::traces(platform::test::TraceFilter().containing("enrolment record")).empty());
  // A client that does not read: three records fill the pipe's 20000 bytes, the rest are dropped
  // and every request completes at once.
  auto client = platform::test::pipes().connect(kPipe);
  ASSERT_TRUE(client);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(sample(outcome), 0u);
  EXPECT_EQ(client->pending(), 3u);
  // Records are written only for enrolment captures.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(client->readMessage());
  sim->faults().captureStatuses({3, 0});
  RigCapture& c = capture(WINBIO_PURPOSE_IDENTIFY);
  ASSERT_EQ(result(c), 0u);
  EXPECT_EQ(sample(outcome), 0u);
  EXPECT_EQ(client->pending(), 0u);
}

// The tool may come and go: after its client left, the next one connects, through a record that
// finds the first gone or through a new open request, and gets the records from then on.
TEST_F(DiagnosticsTest, ASecondClientGetsTheRecordsAfterTheFirstLeft) {
  for (bool reopen : {false, true}) {
    SCOPED_TRACE(reopen ? "open request" : "record");
    start(config());
    ASSERT_EQ(pipe(1), 0u);
    enrolmentCapture();
    const Bytes good(9, 0);
    auto first = platform::test::pipes().connect(kPipe);
    ASSERT_TRUE(first);
    ASSERT_EQ(sample(good), 0u);
    EXPECT_TRUE(first->readMessage());
    EXPECT_EQ(pipe(1), 0u);
    EXPECT_TRUE(first->connected()) << "a second open keeps a client that is there";
    first->disconnect();
    EXPECT_FALSE(platform::test::pipes().connect(kPipe)) << "the instance still holds the client that left";
    if (reopen)
      EXPECT_EQ(pipe(1), 0u);
    else
      EXPECT_EQ(sample(good), 0u) << "the record finds the client gone";
    auto second = platform::test::pipes().connect(kPipe);
    ASSERT_TRUE(second);
    const Bytes outcome = {5, 1, 0, 0, 0, 2, 0, 0, 0};
    ASSERT_EQ(sample(outcome), 0u);
    auto record = second->readMessage();
    ASSERT_TRUE(record);
    EXPECT_EQ(Bytes(record->begin() + 2, record->begin() + 11), outcome);
    auto instances = platform::test::pipes().instances(kPipe);
    ASSERT_EQ(instances.size(), 1u) << "still one local instance";
    EXPECT_EQ(instances[0].pipeMode, PIPE_TYPE_MESSAGE | PIPE_NOWAIT | PIPE_REJECT_REMOTE_CLIENTS);
    second->disconnect();
    SensorRig::TearDown();
    captures.clear();
    syncHandle = overlappedHandle = INVALID_HANDLE_VALUE;
  }
}

TEST_F(DiagnosticsTest, PipeIsOneLocalInstanceForItsOwnerAndAdministrators) {
  start(config());
  ASSERT_EQ(pipe(1), 0u);
  EXPECT_EQ(pipe(1), 0u) << "a second open keeps the pipe that is open";
  auto instances = platform::test::pipes().instances(kPipe);
  ASSERT_EQ(instances.size(), 1u) << "no second instance";
  EXPECT_EQ(instances[0].maxInstances, 1u);
  EXPECT_EQ(instances[0].openMode, PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE);
  EXPECT_EQ(instances[0].pipeMode, PIPE_TYPE_MESSAGE | PIPE_NOWAIT | PIPE_REJECT_REMOTE_CLIENTS);
  EXPECT_EQ(instances[0].outBufferSize, 20000u);
  EXPECT_EQ(instances[0].security, std::optional<std::string>("D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GA;;;OW)"));
  EXPECT_FALSE(platform::test::pipes().connect(kPipe, true)) << "no remote clients";
  auto client = platform::test::pipes().connect(kPipe);
  ASSERT_TRUE(client);

  // Closing frees the image buffer and the size: a later record would carry no image.
  ASSERT_EQ(imageSize(5120), 0u);
  EXPECT_EQ(pipe(2), 0u);
  EXPECT_FALSE(client->connected());
  EXPECT_TRUE(platform::test::pipes().instances(kPipe).empty());
  EXPECT_EQ(pipe(2), 0u) << "closing a closed pipe succeeds";
  EXPECT_EQ(pipe(3), 0u) << "other operations do nothing";
  EXPECT_EQ(send(IOCTL_MOC_DUMP_IMAGE, Bytes{1, 0, 0, 0, 0}).error, 0u);
  EXPECT_TRUE(dumps().empty()) << "the buffer went with the pipe";

  // Someone else holding the name: the driver does not join them.
  HANDLE squatter = CreateNamedPipeW(u"\\\\.\\pipe\\EnrollRecordPipe", PIPE_ACCESS_DUPLEX, PIPE_TYPE_MESSAGE, 255, 10,
                                     10, 0, nullptr);
  ASSERT_NE(squatter, INVALID_HANDLE_VALUE);
  EXPECT_EQ(pipe(1), kUnsuccessful);
  CloseHandle(squatter);
  // Left open: the device object closes it when it goes (the unload checks for open handles).
  EXPECT_EQ(pipe(1), 0u);
  EXPECT_EQ(send(IOCTL_MOC_ENROLL_PIPE, {}).error, static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST_F(DiagnosticsTest, DumpNamesFoldersAndImage) {
  start(config());
  struct Case {
    uint8_t purpose;
    uint32_t result;
    const char* folder;
    const char* suffix;
  } cases[] = {
      {4, 0, "Enroll", "_Enroll_success.bmp"},
      {4, 3, "Enroll", "_Enroll_fail_area.bmp"},
      {4, 5, "Enroll", "_Enroll_fail_quality.bmp"},
      {4, 0x80000000u, "Enroll", "_Enroll_fail_quality.bmp"},
      {1, 0, "Verify", "_Verify_success.bmp"},
      {1, 0x80098003u, "Verify", "_Verify_fail_unknownid.bmp"},
      {2, 0x80098008u, "Verify", "_Verify_fail_badcapture.bmp"},
      {1, 7, "Verify", "_Verify_fail_other.bmp"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.suffix);
    fs::remove_all(*platform::test::files().hostPath("C:\\KvaMocWbdi"));
    platform::test::runFor(5);  // a new time stamp for each file
    ASSERT_EQ(imageSize(5120), 0u);
    Bytes in = {c.purpose};
    for (uint8_t b : le32(c.result)) in.push_back(b);
    ASSERT_EQ(send(IOCTL_MOC_DUMP_IMAGE, in).error, 0u);
    auto files = dumps();
    ASSERT_EQ(files.size(), 1u);
    const std::regex name(std::string(c.folder) + "/" + kHostFolder + "/[0-9]{17}" + c.suffix);
    EXPECT_TRUE(std::regex_match(files[0], name)) << files[0];
    const std::string bytes = readHostFile(*platform::test::files().hostPath("C:\\KvaMocWbdi\\" + files[0]));
    EXPECT_EQ(bytes.size(), 15414u);
    auto picture = decodeBmp(bytes);
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->width, 80);
    EXPECT_EQ(picture->height, 64);
    for (const Bytes& row : picture->rows) EXPECT_EQ(row, Bytes(80, 0)) << "the buffer's zeros";
    for (std::string level : {std::string("C:\\KvaMocWbdi"), "C:\\KvaMocWbdi\\" + std::string(c.folder),
                              "C:\\KvaMocWbdi\\" + std::string(c.folder) + "\\" + kHostFolder})
      EXPECT_EQ(platform::test::directorySecurity(level),
                std::optional<std::string>("D:P(A;OICI;GA;;;SY)(A;OICI;GA;;;BA)(A;OICI;GA;;;OW)"))
          << level;
  }
}

TEST_F(DiagnosticsTest, DumpWithoutAFullImageWritesNothing) {
  start(config());
  const Bytes request = {1, 0, 0, 0, 0};
  EXPECT_EQ(send(IOCTL_MOC_DUMP_IMAGE, request).error, 0u) << "no buffer";
  ASSERT_EQ(imageSize(80 * 64 - 1), 0u);
  EXPECT_EQ(send(IOCTL_MOC_DUMP_IMAGE, request).error, 0u) << "one byte short of 80 x 64";
  ASSERT_EQ(imageSize(80 * 64), 0u);
  EXPECT_EQ(send(IOCTL_MOC_DUMP_IMAGE, request).error, 0u);
  EXPECT_EQ(dumps().size(), 1u);
  EXPECT_EQ(send(IOCTL_MOC_DUMP_IMAGE, request).error, 0u) << "the dump used the buffer up";
  EXPECT_EQ(dumps().size(), 1u);
  EXPECT_EQ(send(IOCTL_MOC_DUMP_IMAGE, Bytes{1, 0, 0, 0}).error, static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

// The writer against the reader above: source row 0 is the picture's bottom row, exactly width x
// height source bytes are used, and a shorter source is refused.
TEST(BmpImageRows, SourceRowsBottomUpAndNoMoreThanTheImage) {
  struct Case {
    int width, height;
    size_t extra;
  } cases[] = {{80, 64, 0}, {3, 2, 0}, {5, 3, 10}, {4, 4, 4 * 4}};
  char root[] = "/tmp/kva-bmp-XXXXXX";
  ASSERT_NE(mkdtemp(root), nullptr);
  ASSERT_TRUE(platform::test::files().setStateRoot(root));
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    Bytes source(static_cast<size_t>(c.width * c.height) + c.extra);
    for (size_t i = 0; i < source.size(); ++i) source[i] = static_cast<uint8_t>(i * 7 + 1);
    CBmpImage bmp;
    EXPECT_FALSE(bmp.Build(source.data(), static_cast<size_t>(c.width * c.height) - 1, c.width, c.height));
    ASSERT_TRUE(bmp.Build(source.data(), source.size(), c.width, c.height));
    ASSERT_TRUE(bmp.Write("C:\\rows.bmp"));
    auto picture = decodeBmp(readHostFile(*platform::test::files().hostPath("C:\\rows.bmp")));
    ASSERT_TRUE(picture);
    ASSERT_EQ(picture->height, c.height);
    for (int top = 0; top < c.height; ++top) {
      const size_t r = static_cast<size_t>(c.height - 1 - top);
      EXPECT_EQ(picture->rows[top], Bytes(source.begin() + r * c.width, source.begin() + (r + 1) * c.width));
    }
  }
  fs::remove_all(root);
}

TEST_F(DiagnosticsTest, IdentifyReportsInTheEventLog) {
  start(config(0, 0, kEventLogBit));
  sim->faults().captureStatuses({3, 0});
  RigCapture& c = capture(WINBIO_PURPOSE_IDENTIFY);
  ASSERT_EQ(result(c), 0u);
  RigReply stats = send(IOCTL_MOC_GET_IDENTIFY_STATS, {}, 5);
  uint32_t captureUs = stats.out[1] | stats.out[2] << 8 | stats.out[3] << 16 | static_cast<uint32_t>(stats.out[4]) << 24;
  platform::test::eventLog().clear();

  auto report = [](uint8_t type, uint8_t outcome) {
    Bytes r = {type, outcome};
    for (uint32_t v : {30500u, 0x10000u + 95u, 80u, 3u, 0x20001u, 4u})
      for (uint8_t b : le32(v)) r.push_back(b);
    return r;
  };
  EXPECT_EQ(send(IOCTL_MOC_IDENTIFY_REPORT, report(1, 0)).error, 0u);
  EXPECT_TRUE(platform::test::eventLog().records().empty()) << "type 1 is not reported";
  EXPECT_EQ(send(IOCTL_MOC_IDENTIFY_REPORT, report(2, 11)).error, 0u);
  auto events = platform::test::eventLog().records();
  ASSERT_EQ(events.size(), 2u);
  const std::string id = std::to_string(GetCurrentProcessId());
  char time[32];
  std::snprintf(time, sizeof time, "%.2f", captureUs / 1000.0);
  const std::string first = events[0].strings.at(0);
  EXPECT_EQ(first.substr(0, first.find(" Driver version")), "EventData: { \n EventID: " + id + "\n");
  EXPECT_NE(first.find(" Fw Version: V03.01.0001\n Message: [Identify]\n Result: NotMatched\n CaptureTime: " +
                       std::string(time) + " ms\n CompareTime: 30.50 ms\n CompareCount: 3\n Quality: 80\n Coverage: 95\n}"),
            std::string::npos)
      << first;
  EXPECT_EQ(events[1].strings.at(0), "EventData: { \n EventID: " + id +
                                         "\n Result: Good image\n Quality: 80\n Coverage: 95\n Spoof score: 1\n Spoof "
                                         "return: 4\n}");
  EXPECT_EQ(events[0].source, "KvaMocWbdi");

  platform::test::eventLog().clear();
  EXPECT_EQ(send(IOCTL_MOC_IDENTIFY_REPORT, report(2, 0)).error, 0u);
  events = platform::test::eventLog().records();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_NE(events[0].strings.at(0).find("Result: Matched\n"), std::string::npos);
}

TEST_F(DiagnosticsTest, IdentifyReportsNeedTheCapability) {
  start(config());
  platform::test::eventLog().clear();
  EXPECT_EQ(send(IOCTL_MOC_IDENTIFY_REPORT, Bytes(26, 2)).error, 0u);
  EXPECT_TRUE(platform::test::eventLog().records().empty());
}

}  // namespace
