// A library linked like a deliverable, with the allocation hooks and hidden symbols: each probe
// makes one kind of allocation and says whether it got the memory.
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

namespace {
// Where the probes keep what they allocated, so that the compiler cannot leave the allocation out.
void* volatile sink;
}  // namespace

extern "C" {

__attribute__((visibility("default"))) bool ProbeMalloc() {
  void* p = std::malloc(16);
  sink = p;
  std::free(p);
  return p != nullptr;
}

__attribute__((visibility("default"))) bool ProbeCalloc() {
  void* p = std::calloc(4, 4);
  sink = p;
  std::free(p);
  return p != nullptr;
}

__attribute__((visibility("default"))) bool ProbeRealloc() {
  void* p = std::malloc(8);
  void* q = std::realloc(p, 64);
  sink = q;
  std::free(q != nullptr ? q : p);
  return q != nullptr;
}

__attribute__((visibility("default"))) bool ProbeNew() {
  try {
    int* p = new int(1);
    sink = p;
    delete p;
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

__attribute__((visibility("default"))) bool ProbeNewArray() {
  try {
    int* p = new int[8];
    sink = p;
    delete[] p;
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

__attribute__((visibility("default"))) bool ProbeNothrowNew() {
  int* p = new (std::nothrow) int(1);
  sink = p;
  delete p;
  return p != nullptr;
}

// A standard-library template instantiated here allocates through the hooks too.
__attribute__((visibility("default"))) bool ProbeVector() {
  try {
    std::vector<std::string> v(3, std::string(40, 'x'));
    return v.size() == 3;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

}  // extern "C"
