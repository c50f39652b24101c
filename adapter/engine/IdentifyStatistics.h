// The identify counters the engine keeps in the header of the main template database file: how the
// identifications at the lock screen ended.
#pragma once

#include <windows.h>

#include "winbio_adapter.h"

// Loads the five counters from the file named by the context's StatisticsPath into its
// Statistics. False, the counters unchanged, when the file cannot be read or is not a database
// with a header of at least 29 bytes that lies inside it.
bool ReadIdentifyStatistics(PWINIBIO_ENGINE_CONTEXT context);

// Writes the context's counters into the file's header, every other byte as it was. The file is
// read and checked as by the read, then replaced whole through a temporary file, so that an
// interrupted write never leaves a cut-off database behind. False when nothing was written.
bool WriteIdentifyStatistics(PWINIBIO_ENGINE_CONTEXT context);

// After a match outcome reached the driver: while the console session is locked, counts the
// identification by the context's LastMatchResult in the main file at the engine's fixed path.
// No file there (or one that cannot be measured): nothing is counted.
void UpdateIdentifyStatistics(PWINIBIO_ENGINE_CONTEXT context);
