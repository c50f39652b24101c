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
// this host whose key has no record is one the next open deletes. Nothing is deleted, and no record
// is dropped, because one slot list shows it unpaired: a second read must show the same list
// (ConfirmSlotList); a disagreement changes nothing and is traced.
#pragma once

#include <string_view>
#include <vector>

#include "StorageContext.h"

// The pairing: the one comparison of a record, an identity or an account's record with a slot
// entry. Every place that asks whether a slot holds the template of a record or an identity (a
// delete and its check, the reconciliation, the duplicate check, the leftovers, the replacement of
// older enrolments, the account purge, the capacity, a full sensor's begin, the engine's own
// duplicate scan and take-back) asks SlotShowsKey or SlotPairsWithRecord, or pairs through
// KeyForms; no other code compares identity bytes with a slot entry.
//
// The key of a slot entry is its bytes 2..34 (subfactor and identity as shown). A record or an
// identity may be shown under every form the sensor may have committed it in, whatever the
// secure session was at its enrolment or is now: its identity bytes as stored (a secure
// identifier's own stored form: its SHA-256 on a hashing sensor), and on a hashing sensor, for
// anything that is not a secure identifier, the SHA-256 of those bytes.
constexpr size_t MatchKeySize = 1 + RecordIdentitySize;
using MatchKey = std::string_view;
MatchKey SlotKey(const UCHAR* entry);
// The forms of the key (subfactor, 32 identity bytes as stored), built in `buffers`: the number of
// forms (1 or 2), the plain one first. `secureForm`: the bytes are a secure identifier's stored
// form, which has no other.
using KeyBuffers = char[2][MatchKeySize];
size_t KeyForms(bool hashing, UCHAR subFactor, const UCHAR* identity, bool secureForm, KeyBuffers& buffers,
                MatchKey (&keys)[2]);
// The forms of a record's key.
size_t RecordKeyForms(const WINIBIO_STORAGE_CONTEXT& context, const UCHAR* record, KeyBuffers& buffers,
                      MatchKey (&keys)[2]);
// Whether the slot entry shows the key in one of its forms. `plainLength`: the identity bytes the
// plain form is compared on (an identity the sensor reported in account SID form carries only the
// first 28 of the 32 it holds); the hashed form is compared whole.
bool SlotShowsKey(bool hashing, const UCHAR* entry, UCHAR subFactor, const UCHAR* identity, bool secureForm,
                  size_t plainLength = RecordIdentitySize);
// Whether the slot entry and the record have one key.
bool SlotPairsWithRecord(const WINIBIO_STORAGE_CONTEXT& context, const UCHAR* entry, const UCHAR* record);

// A slot the rule looks at: in use and, in long-entry mode, this host's.
bool IsCandidateSlot(const WINIBIO_STORAGE_CONTEXT& context, const UCHAR* entry);

// The pairing of `records` (the mode's list) with SlotList as last read, one flag a record and
// one a slot (SlotCount of them): a record is paired when it belongs here and its key's templates
// keep it (a record whose key has two forms counts under the first form with a template left for
// it, else under the first form shown at all); records that do not belong here are left unpaired and unjudged. A slot is paired when it
// is a candidate and some record of its key belongs here. E_OUTOFMEMORY when the tables cannot be
// had.
HRESULT PairRecordsWithSlots(const WINIBIO_STORAGE_CONTEXT& context, const RecordList& records,
                             std::vector<bool>& recordPaired, std::vector<bool>& slotPaired);

// The slot list as last read (SlotList) confirmed by a second read: `agreed` when it shows the same
// bytes. A second read that fails or disagrees leaves SlotList as the first read filled it and
// `agreed` false; E_OUTOFMEMORY when the copy cannot be had. Nothing is deleted on one list.
HRESULT ConfirmSlotList(WINIBIO_STORAGE_CONTEXT& context, bool& agreed);

// Works on SlotList as read just before, and read once more by it: the slots are deleted only when
// the second read shows the same list (a garbled or changing list deletes nothing; the pairing is
// left to the next open and traced, and the answer is S_OK with nothing changed), and on LongRecords (long-entry mode) or ShortRecords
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
