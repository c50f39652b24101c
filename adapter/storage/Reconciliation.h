// The rule that keeps the template database and the sensor in step, kept here and nowhere else:
// the database holds exactly one record for each template this host keeps on the sensor, and every
// change to either side is undone as a whole when the operation that made it fails.
//
// A record and a template belong together through the slot: the record's identity kind, subfactor
// and 32 identity bytes equal the slot entry's bytes 1, 2 and 3..34 (its key, the identity in the
// slot's own form: a secure identifier as its SHA-256 in hashed mode). Templates that share a key
// cannot be told apart (every wildcard enrolment of a subfactor has the same one), so a key's
// templates and records pair as a group: n templates of a key keep at most n records of it (the
// last n, the newest), and a key with at least one record keeps every template of it. A record
// that pairs with no template never counts against the capacity; a template of this host whose key
// has no record is one the next open deletes.
#pragma once

#include <string_view>
#include <vector>

#include "StorageContext.h"

// The key of a slot entry (bytes 1..34) and of a record (its kind, subfactor and identity, built
// in `buffer`).
constexpr size_t MatchKeySize = 2 + RecordIdentitySize;
using MatchKey = std::string_view;
MatchKey SlotKey(const UCHAR* entry);
MatchKey RecordKey(const UCHAR* record, char* buffer);  // buffer: MatchKeySize bytes

// A slot the rule looks at: in use and, in long-entry mode, this host's.
bool IsCandidateSlot(const WINIBIO_STORAGE_CONTEXT& context, const UCHAR* entry);

// The pairing of `records` (the mode's list) with SlotList as last read, one flag a record and
// one a slot (SlotCount of them): a record is paired when it belongs here and its key's templates
// keep it; records that do not belong here are left unpaired and unjudged. A slot is paired when it
// is a candidate and some record of its key belongs here. E_OUTOFMEMORY when the tables cannot be
// had.
HRESULT PairRecordsWithSlots(const WINIBIO_STORAGE_CONTEXT& context, const RecordList& records,
                             std::vector<bool>& recordPaired, std::vector<bool>& slotPaired);

// Works on SlotList as read just before, and on LongRecords (long-entry mode) or ShortRecords
// (short-entry mode), by the pairing above: every candidate slot that is not paired is deleted, in
// ascending order; then every record that belongs here and is not paired is removed. Everything
// else keeps its place.
//
// 0, or the code of the first failed deletion: the slots deleted before it stay deleted and no
// record is removed, so that the caller can leave the file as it was. E_OUTOFMEMORY, with nothing
// touched, when the working tables cannot be had. Time and memory grow linearly with the slots and
// records.
HRESULT ReconcileRecordsWithSlots(WINIBIO_STORAGE_CONTEXT& context);
