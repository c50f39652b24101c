// Memory objects: WdfMemoryCreate (through the stub, so that an object without a parent belongs to
// the calling deliverable's driver) and WdfMemoryGetBuffer. WdfObjectDelete is in objects.cpp.
#include <atomic>
#include <cstring>
#include <new>

#include "usb.h"

namespace platform::umdf {

namespace {
// Counts the FxMemory objects that exist right now: each constructor adds one and the destructor
// takes one away, so liveMemoryObjects reports those created and not yet destroyed.
std::atomic<size_t> g_liveMemory{0};
}

FxMemory::FxMemory(size_t bytes) : FxObject(ObjType::Memory), size(bytes) {
  // A zero size still gets one byte, so the buffer is non-null after a successful allocation. With
  // nothrow, a failed allocation leaves buffer null, and both creators check for that.
  buffer.reset(new (std::nothrow) uint8_t[bytes == 0 ? 1 : bytes]);
  g_liveMemory++;
}

FxMemory::~FxMemory() { g_liveMemory--; }

size_t liveMemoryObjects() { return g_liveMemory.load(); }

// Builds a registered memory object with no parent: `total` zeroed bytes, with `length` bytes of
// `data` copied at `offset`. For example, total 8, offset 2 and length 3 fill bytes 2 to 4 and
// leave the rest zero. Returns null when allocation fails.
std::shared_ptr<FxMemory> makeTransientMemory(const uint8_t* data, size_t length, size_t offset, size_t total) {
  auto m = std::make_shared<FxMemory>(total);
  if (!m->buffer) return nullptr;
  std::memset(m->buffer.get(), 0, total);
  if (length != 0) std::memcpy(m->buffer.get() + offset, data, length);
  registerObject(m);
  return m;
}

}  // namespace platform::umdf

using namespace platform;
using namespace platform::umdf;

extern "C" NTSTATUS KvaRtMemoryCreate(PDRIVER_OBJECT driverObject, PWDF_OBJECT_ATTRIBUTES attributes, POOL_TYPE,
                                      ULONG, size_t bufferSize, WDFMEMORY* memory, PVOID* buffer) {
  core::noteCall("WdfMemoryCreate");
  // The output handle is left untouched on these early refusals and cleared only after them.
  if (memory == nullptr || bufferSize == 0) return STATUS_INVALID_PARAMETER;
  *memory = nullptr;
  DriverBinding* binding = driverObject != nullptr ? driverObject->binding : nullptr;
  if (auto f = core::faultHit("WdfMemoryCreate", binding != nullptr ? binding->loadName.c_str() : nullptr))
    return static_cast<NTSTATUS>(*f);
  // Without a usable ParentObject, the new object is parented to the binding's driver, so
  // destroyBinding deletes it. With no binding, it is only registered.
  FxObject* parent = binding != nullptr ? binding->driver.get() : nullptr;
  // ParentObject is read only when Size matches. A wrong Size is reported later by
  // applyAttributes.
  if (attributes != nullptr && attributes->Size == sizeof(WDF_OBJECT_ATTRIBUTES) && attributes->ParentObject != nullptr) {
    auto p = findObject(attributes->ParentObject);
    if (!p) {
      core::violation("umdf", "WdfMemoryCreate: the parent object is deleted or unknown");
      return STATUS_INVALID_PARAMETER;
    }
    parent = p.get();
  }
  // On a failure before adoptObject, the object was never registered and is freed when `m` goes
  // out of scope.
  auto m = std::make_shared<FxMemory>(bufferSize);
  if (!m->buffer) return STATUS_INSUFFICIENT_RESOURCES;
  NTSTATUS s = m->applyAttributes(attributes);
  if (!NT_SUCCESS(s)) return s;
  // Fresh framework memory is not zeroed; the fill makes reads of unwritten bytes visible.
  std::memset(m->buffer.get(), 0xCD, bufferSize);
  adoptObject(parent, m);
  *memory = reinterpret_cast<WDFMEMORY>(static_cast<FxObject*>(m.get()));
  if (buffer != nullptr) *buffer = m->buffer.get();
  return STATUS_SUCCESS;
}

PVOID WdfMemoryGetBuffer(WDFMEMORY memory, size_t* bufferSize) {
  core::noteCall("WdfMemoryGetBuffer");
  auto m = getObject<FxMemory>(memory, ObjType::Memory, "WdfMemoryGetBuffer");
  if (!m) {
    if (bufferSize != nullptr) *bufferSize = 0;
    return nullptr;
  }
  if (bufferSize != nullptr) {
    *bufferSize = m->size;
    // The fault reports one byte less than was allocated.
    if (core::faultHit("WdfMemoryGetBuffer.size")) *bufferSize = m->size - 1;
  }
  return m->buffer.get();
}
