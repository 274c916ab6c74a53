/*
 * Passes one read's result to one taker under a mutex, with a write counter telling whether the
 * list went stale meanwhile.
 */
#include "task_list_prefetch.hpp"

#include <utility>

namespace brushloom {

void TaskListPrefetch::fill(const Read& read) {
  {
    std::lock_guard lock(mutex_);
    if (state_ != State::Empty) return;
    state_ = State::Reading;
    writes_at_read_ = writes_;
  }
  // Runs unlocked so that invalidate can count a write meanwhile; take then compares, say, 1 with
  // 0 and returns nullopt.
  auto result = read();
  std::lock_guard lock(mutex_);
  if (result) documents_ = std::move(result.value());
  state_ = State::Ready;
  ready_.notify_all();
}

std::optional<TaskDocuments> TaskListPrefetch::take() {
  std::unique_lock lock(mutex_);
  ready_.wait(lock, [this] { return state_ != State::Reading; });
  const bool fresh = state_ == State::Ready && writes_ == writes_at_read_;
  // Spent even from Empty, so a later fill reads nothing.
  state_ = State::Spent;
  std::optional<TaskDocuments> documents = fresh ? std::move(documents_) : std::nullopt;
  documents_.reset();
  return documents;
}

void TaskListPrefetch::invalidate() {
  std::lock_guard lock(mutex_);
  ++writes_;
  documents_.reset();
}

}  // namespace brushloom
