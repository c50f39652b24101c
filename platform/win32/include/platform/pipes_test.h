// The harness side of named pipes and security descriptors: a client that connects to a pipe
// instance and reads whole messages, what each instance was created with, and the security text
// recorded for created directories.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/core.h"

namespace platform::test {

class PipeClient {
 public:
  virtual ~PipeClient() = default;
  // The next whole message, in order; waits (clock-aware) up to `timeoutMs` for one. Nothing on a
  // time-out or once the server disconnected or closed the instance.
  virtual std::optional<std::vector<uint8_t>> readMessage(uint32_t timeoutMs = 0) = 0;
  // Messages waiting to be read.
  virtual size_t pending() const = 0;
  virtual bool connected() const = 0;
  // The client goes away: the server's next write fails with ERROR_NO_DATA.
  virtual void disconnect() = 0;
};

struct PipeInstanceInfo {
  DWORD openMode = 0;
  DWORD pipeMode = 0;
  DWORD maxInstances = 0;
  DWORD outBufferSize = 0;
  DWORD inBufferSize = 0;
  std::optional<std::string> security;  // SDDL text; nothing for default security
  bool clientConnected = false;
};

class Pipes {
 public:
  // Connects to the newest listening instance of the name (any case); a new instance listens
  // without ConnectNamedPipe, one the server disconnected only after it. Null when none listens,
  // or for a remote client when the instance rejects remote clients.
  std::shared_ptr<PipeClient> connect(const std::string& name, bool remote = false);
  // The live instances of the name, oldest first.
  std::vector<PipeInstanceInfo> instances(const std::string& name) const;
};
Pipes& pipes();

// The SDDL text a directory was created with (nothing for default security or an unknown path).
std::optional<std::string> directorySecurity(const std::string& windowsPath);

}  // namespace platform::test
