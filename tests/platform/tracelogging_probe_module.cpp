// A module loaded like a deliverable, defining a provider under the same name and GUID as the test
// executable's: the two are separate providers.
#include <traceloggingprovider.h>

TRACELOGGING_DEFINE_PROVIDER(ProbeProvider, "KvaTestProvider",
                             (0x11223344, 0x5566, 0x7788, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff, 0x00));

extern "C" __attribute__((visibility("default"))) HRESULT ProbeRegister() { return TraceLoggingRegister(ProbeProvider); }
extern "C" __attribute__((visibility("default"))) void ProbeUnregister() { TraceLoggingUnregister(ProbeProvider); }
extern "C" __attribute__((visibility("default"))) void ProbeWrite(const char* text) {
  TraceLoggingWrite(ProbeProvider, "Probe", TraceLoggingLevel(WINEVENT_LEVEL_INFO), TraceLoggingString(text, "Text"));
}
