/*
 * Holds a test's planned sensor faults behind one mutex, so any thread may add or consume them.
 * FaultPlan::command adds a rule and returns a CommandFault, a handle of plan pointer and rule id.
 * Each chained setter on that handle edits the rule by id. refusalFor, takeOutcome,
 * takeCaptureStatus, connectReplyEdit and replyEditFor are the consuming side, which the sensor
 * calls as commands run. Outcomes are one-shot per code, capture statuses are served first in,
 * first out, and refusal rules and reply edits count their own matches to decide when they fire.
 */
#include "simsensor/FaultPlan.h"

namespace simsensor {

template <class Fn>
void FaultPlan::edit(uint64_t id, Fn fn) {
  std::lock_guard<std::mutex> lk(mu_);
  for (Rule& r : rules_)
    if (r.id == id) fn(r);
}

CommandFault& CommandFault::whenByte2(uint8_t b2) {
  plan_->edit(id_, [&](FaultPlan::Rule& r) { r.byte2 = b2; });
  return *this;
}

CommandFault& CommandFault::whenAddress(uint32_t address) {
  plan_->edit(id_, [&](FaultPlan::Rule& r) { r.address = address; });
  return *this;
}

CommandFault& CommandFault::refuse(uint8_t statusByte, std::optional<uint32_t> detail) {
  // The lambda runs inside edit before refuse returns, so the captured references are still valid.
  plan_->edit(id_, [&](FaultPlan::Rule& r) {
    r.refusal.status = statusByte;
    r.refusal.detail = detail;
  });
  return *this;
}

CommandFault& CommandFault::keepReply() {
  plan_->edit(id_, [&](FaultPlan::Rule& r) { r.refusal.keepReply = true; });
  return *this;
}

CommandFault& CommandFault::always() {
  plan_->edit(id_, [&](FaultPlan::Rule& r) { r.when = platform::test::FaultRule::always(); });
  return *this;
}

CommandFault& CommandFault::times(uint64_t k) {
  plan_->edit(id_, [&](FaultPlan::Rule& r) { r.when = platform::test::FaultRule::times(k); });
  return *this;
}

CommandFault& CommandFault::nth(uint64_t n) {
  plan_->edit(id_, [&](FaultPlan::Rule& r) { r.when = platform::test::FaultRule::nth(n); });
  return *this;
}

CommandFault& CommandFault::from(uint64_t n) {
  plan_->edit(id_, [&](FaultPlan::Rule& r) { r.when = platform::test::FaultRule::from(n); });
  return *this;
}

CommandFault FaultPlan::command(uint16_t code) {
  std::lock_guard<std::mutex> lk(mu_);
  Rule r;
  // Ids start at 1. clear() leaves nextId_ as it is, so ids are never reused.
  r.id = ++nextId_;
  r.code = code;
  rules_.push_back(r);
  return CommandFault(this, r.id);
}

void FaultPlan::nextOutcome(uint16_t code, uint8_t outcome) {
  std::lock_guard<std::mutex> lk(mu_);
  // A second outcome for the same code replaces the first, and takeOutcome then removes it.
  outcomes_[code] = outcome;
}

void FaultPlan::captureStatuses(std::vector<uint8_t> states) {
  std::lock_guard<std::mutex> lk(mu_);
  // Statuses are appended in order and handed out one per takeCaptureStatus.
  captureStates_.insert(captureStates_.end(), states.begin(), states.end());
}

void FaultPlan::clear() {
  std::lock_guard<std::mutex> lk(mu_);
  rules_.clear();
  outcomes_.clear();
  captureStates_.clear();
  connectReplyEdit_ = nullptr;
  replyEdits_.clear();
}

std::optional<uint8_t> FaultPlan::takeOutcome(uint16_t code) {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = outcomes_.find(code);
  if (it == outcomes_.end()) return std::nullopt;
  uint8_t outcome = it->second;
  outcomes_.erase(it);
  return outcome;
}

void FaultPlan::editConnectReply(std::function<void(std::vector<uint8_t>&)> edit) {
  std::lock_guard<std::mutex> lk(mu_);
  connectReplyEdit_ = std::move(edit);
}

std::function<void(std::vector<uint8_t>&)> FaultPlan::connectReplyEdit() {
  std::lock_guard<std::mutex> lk(mu_);
  return connectReplyEdit_;
}

void FaultPlan::editReply(uint16_t code, platform::test::FaultRule when,
                          std::function<void(std::vector<uint8_t>&)> edit) {
  std::lock_guard<std::mutex> lk(mu_);
  replyEdits_.push_back({code, when, std::move(edit)});
}

std::function<void(std::vector<uint8_t>&)> FaultPlan::replyEditFor(uint16_t code) {
  std::lock_guard<std::mutex> lk(mu_);
  // Only entries for this code count a call. The first entry that fires is returned at once, so
  // later entries for the code are not counted on that call.
  for (ReplyEdit& e : replyEdits_) {
    if (e.code != code) continue;
    if (e.when.firesAt(++e.seen)) return e.edit;
  }
  return nullptr;
}

std::optional<uint8_t> FaultPlan::takeCaptureStatus() {
  std::lock_guard<std::mutex> lk(mu_);
  if (captureStates_.empty()) return std::nullopt;
  uint8_t state = captureStates_.front();
  captureStates_.pop_front();
  return state;
}

std::optional<FaultPlan::Refusal> FaultPlan::refusalFor(const CommandBlock& block) {
  std::lock_guard<std::mutex> lk(mu_);
  std::optional<Refusal> chosen;
  for (Rule& r : rules_) {
    // A rule with byte2 or address set matches only when those fields are equal as well. Unset
    // filters match anything.
    if (r.code != block.code() || (r.byte2 && *r.byte2 != block.b2) || (r.address && *r.address != block.address))
      continue;
    // Every matching rule counts the block, even after an earlier rule was chosen. Among the rules
    // that fire, the earliest added wins.
    uint64_t n = ++r.seen;
    bool fire = r.when.firesAt(n);
    if (fire && !chosen) chosen = r.refusal;
  }
  return chosen;
}

}  // namespace simsensor
