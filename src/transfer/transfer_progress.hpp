#pragma once
// The one history export or import that may run at a time: what it is doing, how far it is, and
// the user's wish to stop it. Written by the worker doing the transfer, read and cancelled from
// the page's calls on any thread.
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

namespace brushloom {

class TransferProgress {
 public:
  struct Snapshot {
    bool active = false;
    std::string kind;   // "export" or "import"
    std::string phase;  // "choosing" (the file dialog is open), "preparing", "checking", "writing"
    std::uint64_t done = 0;
    std::uint64_t total = 0;
  };

  // Claims the slot for a transfer of `kind`; false while another one runs.
  bool begin(std::string kind) {
    std::lock_guard<std::mutex> held(lock_);
    if (state_.active) return false;
    state_ = Snapshot{true, std::move(kind), "choosing", 0, 0};
    cancelled_ = false;
    return true;
  }
  void end() {
    std::lock_guard<std::mutex> held(lock_);
    state_ = Snapshot{};
    cancelled_ = false;
  }
  void set_phase(std::string phase, std::uint64_t total) {
    {
      std::lock_guard<std::mutex> held(lock_);
      state_.phase = std::move(phase);
      state_.done = 0;
      state_.total = total;
    }
    changed();
  }
  void set_done(std::uint64_t done) {
    {
      std::lock_guard<std::mutex> held(lock_);
      if (state_.done == done) return;
      state_.done = done;
    }
    changed();
  }
  // Called on the transfer's thread after each change of phase or count: lets a caller act at an
  // exact point of a transfer (tests cancel midway through it).
  void observe(std::function<void(const Snapshot&)> observer) {
    std::lock_guard<std::mutex> held(lock_);
    observer_ = std::move(observer);
  }
  Snapshot snapshot() const {
    std::lock_guard<std::mutex> held(lock_);
    return state_;
  }
  // Asks the running transfer to stop; false when none runs.
  bool request_cancel() {
    std::lock_guard<std::mutex> held(lock_);
    if (!state_.active) return false;
    cancelled_ = true;
    return true;
  }
  bool cancel_requested() const { return cancelled_.load(std::memory_order_relaxed); }

 private:
  void changed() {
    std::function<void(const Snapshot&)> observer;
    Snapshot now;
    {
      std::lock_guard<std::mutex> held(lock_);
      observer = observer_;
      now = state_;
    }
    if (observer) observer(now);
  }

  mutable std::mutex lock_;
  Snapshot state_;
  std::function<void(const Snapshot&)> observer_;
  std::atomic<bool> cancelled_{false};
};

// Holds the slot for one transfer and gives it back however the transfer ends.
class TransferSlot {
 public:
  TransferSlot(TransferProgress& progress, std::string kind) : progress_(progress), held_(progress.begin(std::move(kind))) {}
  TransferSlot(const TransferSlot&) = delete;
  TransferSlot& operator=(const TransferSlot&) = delete;
  ~TransferSlot() { release(); }
  bool held() const { return held_; }
  // Gives the slot back now, before the transfer's answer goes out; later calls do nothing.
  void release() {
    if (held_) progress_.end();
    held_ = false;
  }

 private:
  TransferProgress& progress_;
  bool held_;
};

}  // namespace brushloom
