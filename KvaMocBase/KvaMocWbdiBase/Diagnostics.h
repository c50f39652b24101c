// Diagnostic outputs of the driver: the enrolment-record pipe, image dumps and identify reports.
#pragma once

#include <windows.h>

// The pipe a tuning tool reads one record per enrolment sample from.
inline constexpr WCHAR EnrollRecordPipeName[] = u"\\\\.\\Pipe\\EnrollRecordPipe";
// Where image dumps go, below a folder per purpose and one per host.
inline constexpr char ImageDumpRoot[] = "C:\\KvaMocWbdi";

// Who may open the pipe and the dump folders: the local system, administrators and the owner (the
// driver's own account), nobody else. The folders pass the same access on to what they contain.
inline constexpr WCHAR EnrollRecordPipeSecurity[] = u"D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GA;;;OW)";
inline constexpr WCHAR ImageDumpFolderSecurity[] = u"D:P(A;OICI;GA;;;SY)(A;OICI;GA;;;BA)(A;OICI;GA;;;OW)";

// EnrollRecord: counts, the SampleOutcome and the capture time, then the image area.
constexpr size_t EnrollRecordHeaderSize = 15;
// ImageDumpRequest and IdentifyReport.
constexpr size_t ImageDumpRequestSize = 5;
constexpr size_t IdentifyReportSize = 26;
