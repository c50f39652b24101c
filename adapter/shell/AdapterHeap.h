// Process-heap blocks and objects of the adapter. Contexts, driver-client objects and their
// buffers all come zero-filled from the process heap and go back to it.
#pragma once

#include <new>

#include <windows.h>

inline void* HeapZeroBlock(SIZE_T size) { return HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, size); }
inline void HeapFreeBlock(void* block) {
  if (block != nullptr) HeapFree(GetProcessHeap(), 0, block);
}

// A value-initialised T in a zero-filled heap block, or null.
template <class T>
T* HeapNewObject() {
  void* block = HeapZeroBlock(sizeof(T));
  return block != nullptr ? new (block) T() : nullptr;
}
template <class T>
void HeapDeleteObject(T* object) {
  if (object == nullptr) return;
  object->~T();
  HeapFree(GetProcessHeap(), 0, object);
}
