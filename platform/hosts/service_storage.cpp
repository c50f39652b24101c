// The service host's database steps.
//
//   open     Storage.OpenDatabase; on WINBIO_E_DATABASE_CANT_FIND, when the unit's configuration
//            auto-creates, Storage.CreateDatabase on the same file (the host's choice: the
//            CreateDatabase page has the service create a database it needs); the teardown
//            closes the database only when one of them succeeded
//   records  Sensor.ClearContext, Engine.ClearContext, Storage.ClearContext, then
//            Storage.QueryBySubject, Storage.FirstRecord, Storage.GetCurrentRecord and
//            Storage.NextRecord until the result set ends (the query and cursor pages: a query
//            makes the result set, FirstRecord and NextRecord move its cursor, GetCurrentRecord
//            reads the record under it)
//   delete   Sensor.ClearContext, Engine.ClearContext, Storage.ClearContext, then
//            Storage.DeleteRecord
//
// The ClearContext calls: the three ClearContext pages (the service calls them to prepare the
// pipeline for a new operation; the storage's empties the result set and its cursor), in the order
// of the enrolment begin on the adapter workflow page. On a unit whose configuration failed each
// step answers that failure and calls no slot.
#include <cstdio>
#include <filesystem>

#include "platform/win32_services_test.h"
#include "platform/win32_test.h"
#include "service_host_internal.h"

namespace platform::hosts {

namespace {

std::u16string guidText(const GUID& g) {
  char b[40];
  std::snprintf(b, sizeof b, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1, g.Data2, g.Data3,
                g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return std::u16string(b, b + std::char_traits<char>::length(b));
}

std::string narrow(const std::u16string& text) {
  std::string out;
  for (char16_t c : text) out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  return out;
}

}  // namespace

HRESULT ServicePipeline::openDatabase(const DatabaseConfig& config) {
  if (auto folder = platform::test::files().hostPath(narrow(config.folder))) {
    std::error_code ec;
    std::filesystem::create_directories(*folder, ec);
  }
  if (FAILED(unusable_)) return unusable_;
  removableDatabase_ = config.removable;
  const std::u16string path = config.folder + u"\\" + guidText(config.databaseId) + u".DAT";
  GUID databaseId = config.databaseId;
  GUID format = config.dataFormat;
  return run([&](PWINBIO_PIPELINE p) {
    HRESULT hr = call("Storage.OpenDatabase", p->StorageInterface->OpenDatabase, p, &databaseId, path.c_str(), u"");
    if (hr == WINBIO_E_DATABASE_CANT_FIND && config.autoCreate)
      hr = call("Storage.CreateDatabase", p->StorageInterface->CreateDatabase, p, &databaseId,
                WINBIO_TYPE_FINGERPRINT, &format, path.c_str(), u"", config.indexElementCount, SIZE_T{0});
    // Only a database that opened is closed at the teardown.
    databaseOpen_ = databaseOpen_ || SUCCEEDED(hr);
    return hr;
  });
}

HRESULT ServicePipeline::records(const WINBIO_IDENTITY& identity, WINBIO_BIOMETRIC_SUBTYPE subFactor,
                                 std::vector<StoredRecord>& found) {
  found.clear();
  if (FAILED(unusable_)) return unusable_;
  WINBIO_IDENTITY queried = identity;
  return run([&](PWINBIO_PIPELINE p) {
    clearAll(p);
    HRESULT hr = call("Storage.QueryBySubject", p->StorageInterface->QueryBySubject, p, &queried, subFactor);
    if (hr == WINBIO_E_DATABASE_NO_RESULTS) return S_OK;
    if (FAILED(hr)) return hr;
    for (hr = call("Storage.FirstRecord", p->StorageInterface->FirstRecord, p); SUCCEEDED(hr);
         hr = call("Storage.NextRecord", p->StorageInterface->NextRecord, p)) {
      WINBIO_STORAGE_RECORD record = {};
      hr = call("Storage.GetCurrentRecord", p->StorageInterface->GetCurrentRecord, p, &record);
      if (FAILED(hr)) return hr;
      StoredRecord stored;
      if (record.Identity != nullptr) stored.identity = *record.Identity;
      stored.subFactor = record.SubFactor;
      found.push_back(stored);
    }
    return hr == WINBIO_E_DATABASE_NO_MORE_RECORDS ? S_OK : hr;
  });
}

HRESULT ServicePipeline::deleteRecord(const WINBIO_IDENTITY& identity, WINBIO_BIOMETRIC_SUBTYPE subFactor) {
  if (FAILED(unusable_)) return unusable_;
  WINBIO_IDENTITY deleted = identity;
  return run([&](PWINBIO_PIPELINE p) {
    clearAll(p);
    return call("Storage.DeleteRecord", p->StorageInterface->DeleteRecord, p, &deleted, subFactor);
  });
}

}  // namespace platform::hosts
