// Keeps the records of the main file in step with the sensor's template slots: a slot of this host
// that no record describes is deleted from the sensor, and a record of this sensor and host that
// no slot holds is dropped from the lists.
#pragma once

#include "StorageContext.h"

// Works on SlotList as read just before, and on LongRecords (long-entry mode) or ShortRecords
// (short-entry mode). A candidate slot is in use and, in long-entry mode, this host's; a
// candidate record belongs here (RecordBelongsHere). A slot and a record match when the record's
// identity kind, subfactor and 32-byte identity equal the entry's bytes 1, 2 and 3..34. Every
// candidate slot that no candidate record matches is deleted, in ascending order; then every
// candidate record that matches no candidate slot is removed. Everything else keeps its place.
//
// 0, or the code of the first failed deletion: the slots deleted before it stay deleted and no
// record is removed, so that the caller can leave the file as it was. E_OUTOFMEMORY, with nothing
// touched, when the working tables cannot be had. Time and memory grow linearly with the slots and
// records.
HRESULT ReconcileRecordsWithSlots(WINIBIO_STORAGE_CONTEXT& context);
