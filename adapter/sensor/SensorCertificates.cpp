// The certificate bytes are the project's one certificate set (the simulated sensor presents its
// model certificates from the same data), so the table is a view of that set's chains.
#include "SensorCertificates.h"

#include <iterator>

#include "testcerts/TestCertificates.h"

static_assert(std::size(testcerts::kChains) == CertificateChainCount);

CertificateChainTable FillCertificateChainTable(CertificateChainEntry* table) {
  for (ULONG i = 0; i < CertificateChainCount; ++i) {
    const testcerts::CertificateChain& chain = testcerts::kChains[i];
    table[i].ModelCertificate = chain.Model;
    table[i].IntermediateCA1 = chain.Ca1;
    table[i].IntermediateCA2 = chain.Ca2;
    table[i].ModelCertificateSize = static_cast<ULONG>(chain.ModelSize);
    table[i].IntermediateCA1Size = static_cast<ULONG>(chain.Ca1Size);
    table[i].IntermediateCA2Size = static_cast<ULONG>(chain.Ca2Size);
  }
  return {table, CertificateChainCount};
}
