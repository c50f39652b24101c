// Named pipes and security descriptors of the stand-in: instances, whole messages, clients coming
// and going, the output buffer in blocking and nonblocking mode, and the SDDL text recorded for
// pipes and directories.
#include <gtest/gtest.h>

#include <filesystem>

#include "ViolationCapture.h"
#include "platform/pipes_test.h"
#include "platform/test.h"
#include "platform/win32_services_test.h"
#include "sddl.h"
#include "windows.h"

using platform::test::pipes;
using Bytes = std::vector<uint8_t>;

namespace {

const char16_t kName[] = u"\\\\.\\Pipe\\TestPipe";
const char kClientName[] = "\\\\.\\pipe\\testpipe";
constexpr DWORD kMessageMode = PIPE_TYPE_MESSAGE;

HANDLE makePipe(DWORD openMode = PIPE_ACCESS_DUPLEX, DWORD pipeMode = kMessageMode, DWORD instances = 1,
                DWORD buffer = 100, LPSECURITY_ATTRIBUTES sa = nullptr) {
  return CreateNamedPipeW(kName, openMode, pipeMode, instances, buffer, buffer, 0, sa);
}

DWORD write(HANDLE h, const Bytes& b, BOOL* ok = nullptr) {
  DWORD written = 0xFFFF;
  BOOL r = WriteFile(h, b.data(), static_cast<DWORD>(b.size()), &written, nullptr);
  if (ok != nullptr) *ok = r;
  return r ? written : 0x80000000u | GetLastError();
}

}  // namespace

// The server's view of its instance through ConnectNamedPipe (nonblocking): TRUE, or the error.
DWORD connectState(HANDLE server) { return ConnectNamedPipe(server, nullptr) ? 0 : GetLastError(); }

TEST(Win32Pipes, WholeMessagesToTheConnectedClient) {
  HANDLE server = makePipe(PIPE_ACCESS_DUPLEX, kMessageMode | PIPE_NOWAIT);
  ASSERT_NE(server, INVALID_HANDLE_VALUE);
  EXPECT_EQ(write(server, {1}), 0x80000000u | ERROR_PIPE_LISTENING) << "no client yet";
  EXPECT_EQ(connectState(server), static_cast<DWORD>(ERROR_PIPE_LISTENING));
  auto client = pipes().connect(kClientName);
  ASSERT_TRUE(client);
  EXPECT_EQ(connectState(server), static_cast<DWORD>(ERROR_PIPE_CONNECTED));
  EXPECT_FALSE(pipes().connect(kClientName)) << "the one instance has its client";
  EXPECT_EQ(write(server, {1, 2, 3}), 3u);
  EXPECT_EQ(write(server, {4}), 1u);
  EXPECT_EQ(client->readMessage(), (Bytes{1, 2, 3}));
  EXPECT_EQ(client->readMessage(), (Bytes{4}));
  EXPECT_FALSE(client->readMessage(10)) << "nothing more within 10 ms";

  client->disconnect();
  EXPECT_EQ(write(server, {5}), 0x80000000u | ERROR_NO_DATA) << "the client went away";
  EXPECT_EQ(connectState(server), static_cast<DWORD>(ERROR_NO_DATA));
  EXPECT_FALSE(pipes().connect(kClientName)) << "not listening until the server disconnects";
  EXPECT_TRUE(DisconnectNamedPipe(server));
  EXPECT_FALSE(pipes().connect(kClientName)) << "nor until it connects the instance again";
  EXPECT_EQ(connectState(server), 0u) << "the first connect after a disconnect";
  EXPECT_EQ(connectState(server), static_cast<DWORD>(ERROR_PIPE_LISTENING));
  auto second = pipes().connect(kClientName);
  ASSERT_TRUE(second);
  EXPECT_EQ(write(server, {6}), 1u);
  EXPECT_TRUE(DisconnectNamedPipe(server));
  EXPECT_FALSE(second->connected()) << "cut by the server";
  EXPECT_FALSE(second->readMessage()) << "unread messages are dropped";
  EXPECT_TRUE(ConnectNamedPipe(server, nullptr));

  auto third = pipes().connect(kClientName);
  ASSERT_TRUE(third);
  EXPECT_TRUE(CloseHandle(server));
  EXPECT_FALSE(third->connected());
  EXPECT_TRUE(pipes().instances(kClientName).empty());
}

TEST(Win32Pipes, CreationChecksNameModesAndInstances) {
  struct Case {
    const char* name;
    const char16_t* pipeName;
    DWORD openMode, pipeMode, instances;
    DWORD error;
  } cases[] = {
      {"not a pipe name", u"C:\\pipe\\x", PIPE_ACCESS_DUPLEX, kMessageMode, 1, ERROR_INVALID_NAME},
      {"no access", kName, 0, kMessageMode, 1, ERROR_INVALID_PARAMETER},
      {"message reads on a byte pipe", kName, PIPE_ACCESS_DUPLEX, PIPE_READMODE_MESSAGE, 1, ERROR_INVALID_PARAMETER},
      {"no instances", kName, PIPE_ACCESS_DUPLEX, kMessageMode, 0, ERROR_INVALID_PARAMETER},
      {"too many instances", kName, PIPE_ACCESS_DUPLEX, kMessageMode, 256, ERROR_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CreateNamedPipeW(c.pipeName, c.openMode, c.pipeMode, c.instances, 10, 10, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), c.error);
  }
  HANDLE first = makePipe(PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE, kMessageMode, 2);
  ASSERT_NE(first, INVALID_HANDLE_VALUE);
  EXPECT_EQ(makePipe(PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE, kMessageMode, 2), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED)) << "the name is taken";
  HANDLE second = makePipe(PIPE_ACCESS_DUPLEX, kMessageMode, 2);
  ASSERT_NE(second, INVALID_HANDLE_VALUE);
  EXPECT_EQ(makePipe(PIPE_ACCESS_DUPLEX, kMessageMode, 2), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PIPE_BUSY));
  auto client = pipes().connect(kClientName);
  EXPECT_EQ(write(second, {9}), 1u) << "the newest instance takes the client";
  EXPECT_EQ(write(first, {9}), 0x80000000u | ERROR_PIPE_LISTENING);
  CloseHandle(first);
  CloseHandle(second);
  {
    platform::test::faults().arm("CreateNamedPipeW", platform::test::FaultRule::times(1), ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(makePipe(), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
    platform::test::faults().clear();
  }
}

TEST(Win32Pipes, RemoteClientsOnlyWhereAllowed) {
  HANDLE open = makePipe();
  EXPECT_TRUE(pipes().connect(kClientName, true));
  CloseHandle(open);
  HANDLE local = makePipe(PIPE_ACCESS_DUPLEX, kMessageMode | PIPE_REJECT_REMOTE_CLIENTS);
  EXPECT_FALSE(pipes().connect(kClientName, true));
  EXPECT_TRUE(pipes().connect(kClientName, false));
  CloseHandle(local);
}

// 100-byte buffer, 40-byte messages: two fit, a third waits for the client (blocking) or is not
// written (nonblocking).
TEST(Win32Pipes, FullBufferWaitsOrSkipsByMode) {
  HANDLE nowait = makePipe(PIPE_ACCESS_DUPLEX, kMessageMode | PIPE_NOWAIT);
  auto client = pipes().connect(kClientName);
  const Bytes m(40, 7);
  EXPECT_EQ(write(nowait, m), 40u);
  EXPECT_EQ(write(nowait, m), 40u);
  BOOL ok = FALSE;
  EXPECT_EQ(write(nowait, m, &ok), 0u);
  EXPECT_TRUE(ok) << "nonblocking: success with nothing written";
  EXPECT_EQ(client->pending(), 2u);
  ASSERT_TRUE(client->readMessage());
  EXPECT_EQ(write(nowait, m), 40u) << "room again";
  CloseHandle(nowait);

  HANDLE wait = makePipe();
  client = pipes().connect(kClientName);
  EXPECT_EQ(write(wait, m), 40u);
  EXPECT_EQ(write(wait, m), 40u);
  std::atomic<DWORD> third{0};
  HANDLE writer = CreateThread(
      nullptr, 0,
      [](LPVOID p) -> DWORD {
        auto* args = static_cast<std::pair<HANDLE, std::atomic<DWORD>*>*>(p);
        DWORD written = 0;
        Bytes big(40, 8);
        WriteFile(args->first, big.data(), 40, &written, nullptr);
        args->second->store(written == 40 ? 1 : 2);
        delete args;
        return 0;
      },
      new std::pair<HANDLE, std::atomic<DWORD>*>(wait, &third), 0, nullptr);
  platform::test::runFor(100);
  EXPECT_EQ(third.load(), 0u) << "the writer waits for room";
  ASSERT_TRUE(client->readMessage());
  EXPECT_EQ(WaitForSingleObject(writer, 1000), WAIT_OBJECT_0);
  EXPECT_EQ(third.load(), 1u);
  EXPECT_EQ(client->pending(), 2u);
  CloseHandle(writer);
  CloseHandle(wait);
}

TEST(Win32Pipes, SecurityDescriptorsAreRecorded) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(u"D:P(A;;GA;;;SY)(A;;GA;;;BA)", SDDL_REVISION_1,
                                                                   &sd, nullptr));
  SECURITY_ATTRIBUTES sa{sizeof(sa), sd, FALSE};
  HANDLE h = makePipe(PIPE_ACCESS_DUPLEX, kMessageMode, 1, 100, &sa);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  auto info = pipes().instances(kClientName);
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(info[0].security, std::optional<std::string>("D:P(A;;GA;;;SY)(A;;GA;;;BA)"));
  EXPECT_EQ(info[0].maxInstances, 1u);
  CloseHandle(h);
  h = makePipe();
  EXPECT_FALSE(pipes().instances(kClientName)[0].security.has_value()) << "default security";
  CloseHandle(h);

  char root[] = "/tmp/kva-pipes-XXXXXX";
  ASSERT_NE(mkdtemp(root), nullptr);
  ASSERT_TRUE(platform::test::files().setStateRoot(root));
  ASSERT_TRUE(CreateDirectoryA("C:\\Secured", &sa));
  ASSERT_TRUE(CreateDirectoryA("C:\\Open", nullptr));
  EXPECT_EQ(platform::test::directorySecurity("C:/Secured"), std::optional<std::string>("D:P(A;;GA;;;SY)(A;;GA;;;BA)"));
  EXPECT_FALSE(platform::test::directorySecurity("C:/Open").has_value());
  std::filesystem::remove_all(root);
  EXPECT_EQ(LocalFree(sd), nullptr);

  for (const char16_t* bad : {u"", u"X:(A;;GA;;;SY)", u"D:P(A;;GA;;;SY", u"D:P((A))"}) {
    PSECURITY_DESCRIPTOR none = nullptr;
    EXPECT_FALSE(ConvertStringSecurityDescriptorToSecurityDescriptorW(bad, SDDL_REVISION_1, &none, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(none, nullptr);
  }
  ViolationCapture capture;
  int notFromHere = 0;
  EXPECT_EQ(LocalFree(&notFromHere), &notFromHere);
  EXPECT_EQ(capture.count(), 1u);
}
