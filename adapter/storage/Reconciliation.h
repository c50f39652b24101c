// The rule that keeps the template database and the sensor in step, kept here and nowhere else:
// the database holds exactly one record for each template this host keeps on the sensor, and every
// change to either side is undone as a whole when the operation that made it fails.
//
// A record and a template belong together through the slot: the record's subfactor and 32 identity
// bytes, in the form the slot shows them, equal the slot entry's bytes 2..34 (its key). The slot
// shows the identity as it was committed: a secure identifier as its SHA-256 in hashed mode, and
// so any identity the driver committed as a secure identifier while its secure session was up
// (the entry's kind byte, which the sensor guesses from the commit, is not part of the key).
// Templates that share a key cannot be told apart (every wildcard enrolment of a subfactor has the
// same one), so a key's templates and records pair as a group: n templates of a key keep at most n
// records of it (the last n, the newest), and a key with at least one record keeps every template
// of it. A record that pairs with no template never counts against the capacity; a template of
// this host whose key has no record is one the next open deletes.
#pragma once

#include <string_view>
#include <vector>

#include "StorageContext.h"

// The key of a slot entry (bytes 2..34: subfactor and identity as shown) and the keys a record
// may pair under, built in `buffer`: its identity as stored, and in hashed mode, for a record that
// is not a secure identifier's, the SHA-256 of it (`hashed` false when there is none).
constexpr size_t MatchKeySize = 1 + RecordIdentitySize;
using MatchKey = std::string_view;
MatchKey SlotKey(const UCHAR* entry);
MatchKey RecordKey(const UCHAR* record, char* buffer);  // buffer: MatchKeySize bytes
bool RecordHashedKey(const WINIBIO_STORAGE_CONTEXT& context, const UCHAR* record, char* buffer, MatchKey& key);
// Whether the slot entry and the record have one key.
bool SlotPairsWithRecord(const WINIBIO_STORAGE_CONTEXT& context, const UCHAR* entry, const UCHAR* record);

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

// The capacity, by the rule above: the records of the mode's list (as last read) that belong here
// and count against the sensor's slots. Below the slot count every record that belongs here is
// counted (the sensor cannot be full); at or above it the slot list is read (its failure is the
// answer) and only the records that pair with a template count. The add refuses at or above the
// slot count, and the database size reports the slots less this count as available.
HRESULT CountRecordsWithTemplates(WINIBIO_STORAGE_CONTEXT& context, ULONG& count);
