/*
 * Keeps the simulated sensor's record of wire transfers, command exchanges, vendor requests and
 * violations behind a single mutex. Every query copies the records under the lock, so callers get
 * a snapshot, not live references. Exchanges are identified by an absolute index that keeps
 * counting across clear(), through base_. Because of this, addExchange, finishExchange and
 * markCompleted can refer to the same exchange safely while it is in progress, and an index from
 * before a clear is quietly ignored.
 */
#include "simsensor/SimLog.h"

namespace simsensor {

std::vector<WireRecord> SimLog::transfers() const {
  std::lock_guard<std::mutex> lk(mu_);
  return transfers_;
}

std::vector<WireRecord> SimLog::transfers(uint8_t endpoint) const {
  std::lock_guard<std::mutex> lk(mu_);
  std::vector<WireRecord> out;
  for (const auto& t : transfers_)
    if (t.endpoint == endpoint) out.push_back(t);
  return out;
}

std::vector<ExchangeRecord> SimLog::exchanges() const {
  std::lock_guard<std::mutex> lk(mu_);
  return exchanges_;
}

std::vector<ExchangeRecord> SimLog::commands(uint16_t code) const {
  std::lock_guard<std::mutex> lk(mu_);
  std::vector<ExchangeRecord> out;
  for (const auto& e : exchanges_)
    if (e.code() == code) out.push_back(e);
  return out;
}

// count and nth each go through commands, taking the lock and copying the matching records per
// call.
size_t SimLog::count(uint16_t code) const { return commands(code).size(); }

// n is zero-based among exchanges with this code only; an n past the last match gives nothing.
std::optional<ExchangeRecord> SimLog::nth(uint16_t code, size_t n) const {
  auto all = commands(code);
  if (n >= all.size()) return std::nullopt;
  return all[n];
}

std::vector<VendorRecord> SimLog::vendorRequests() const {
  std::lock_guard<std::mutex> lk(mu_);
  return vendor_;
}

std::vector<VendorRecord> SimLog::vendorRequests(uint8_t bRequest) const {
  std::lock_guard<std::mutex> lk(mu_);
  std::vector<VendorRecord> out;
  for (const auto& v : vendor_)
    if (v.setup.bRequest == bRequest) out.push_back(v);
  return out;
}

std::vector<SimViolation> SimLog::violations() const {
  std::lock_guard<std::mutex> lk(mu_);
  return violations_;
}

std::vector<SimViolation> SimLog::violations(ViolationKind kind) const {
  std::lock_guard<std::mutex> lk(mu_);
  std::vector<SimViolation> out;
  for (const auto& v : violations_)
    if (v.kind == kind) out.push_back(v);
  return out;
}

void SimLog::clear() {
  std::lock_guard<std::mutex> lk(mu_);
  // base_ grows by the number of exchanges dropped: after three exchanges and a clear it is 3, and
  // the next addExchange returns 3.
  base_ += exchanges_.size();
  transfers_.clear();
  exchanges_.clear();
  vendor_.clear();
  violations_.clear();
}

void SimLog::addTransfer(WireRecord record) {
  std::lock_guard<std::mutex> lk(mu_);
  transfers_.push_back(std::move(record));
}

size_t SimLog::addExchange(ExchangeRecord record) {
  std::lock_guard<std::mutex> lk(mu_);
  exchanges_.push_back(std::move(record));
  // Returns the absolute index: base_ plus the exchange's position in the current vector.
  return base_ + exchanges_.size() - 1;
}

void SimLog::finishExchange(size_t index, std::vector<uint8_t> dataOut, uint8_t statusByte, uint32_t detail,
                            bool scripted) {
  std::lock_guard<std::mutex> lk(mu_);
  // An index handed out before a clear is below base_; one that was never handed out reaches past
  // the end. Both are dropped.
  if (index < base_ || index - base_ >= exchanges_.size()) return;  // cleared meanwhile
  ExchangeRecord& e = exchanges_[index - base_];
  e.dataOut = std::move(dataOut);
  e.status = statusByte;
  e.detail = detail;
  e.scripted = scripted;
}

void SimLog::markCompleted(size_t index) {
  std::lock_guard<std::mutex> lk(mu_);
  if (index >= base_ && index - base_ < exchanges_.size()) exchanges_[index - base_].completed = true;
}

void SimLog::addVendor(VendorRecord record) {
  std::lock_guard<std::mutex> lk(mu_);
  vendor_.push_back(std::move(record));
}

void SimLog::addViolation(SimViolation violation) {
  std::lock_guard<std::mutex> lk(mu_);
  violations_.push_back(std::move(violation));
}

const char* toString(ViolationKind kind) {
  switch (kind) {
    case ViolationKind::Interleave: return "interleave";
    case ViolationKind::Protocol: return "protocol";
    case ViolationKind::Overflow: return "overflow";
    case ViolationKind::Suspended: return "suspended";
    case ViolationKind::LiftWait: return "lift wait";
  }
  // Reached only for a value outside the listed kinds.
  return "?";
}

}  // namespace simsensor
