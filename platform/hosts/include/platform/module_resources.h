// What every deliverable exports about its own resources: its file version and its "BINARY"
// resources. The build generates the definition from the edition's resource list; the host
// registers them under the name the deliverable is loaded under.
#pragma once

#include <cstddef>
#include <cstdint>

struct KvaModuleResource {
  uint16_t id;
  const uint8_t* data;
  size_t size;
};

struct KvaModuleResources {
  uint16_t version[4];  // major, minor, build, revision
  const KvaModuleResource* binary;
  size_t binaryCount;
};

extern "C" const KvaModuleResources* PlatformModuleResources();
