/*
 * Pins down the hand-over between fill(), which runs a read, and take(), which collects the
 * result: a take during the read waits for it, the result is handed out once, and a write during
 * the read, an earlier take or a failed read leaves nothing to collect.
 */
#include "task_list_prefetch.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace brushloom {
namespace {

using Documents = Result<TaskDocuments, StorageError>;

TEST(TaskListPrefetch, TakeWaitsForTheReadInProgress) {
  TaskListPrefetch list;
  std::promise<void> reading, release;
  std::thread reader([&] {
    list.fill([&] {
      reading.set_value();
      release.get_future().wait();
      return Documents(TaskDocuments{"1"});
    });
  });
  reading.get_future().wait();
  auto taken = std::async(std::launch::async, [&] { return list.take(); });
  // Still no answer after 50 ms shows that take() blocks on the open read instead of returning
  // nullopt.
  EXPECT_EQ(taken.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  release.set_value();
  EXPECT_EQ(taken.get(), std::optional<TaskDocuments>(TaskDocuments{"1"}));
  reader.join();
  EXPECT_EQ(list.take(), std::nullopt);
}

TEST(TaskListPrefetch, AWriteDuringTheReadMakesItStale) {
  TaskListPrefetch list;
  list.fill([&] {
    list.invalidate();  // a put_task committed while the rows were being read
    return Documents(TaskDocuments{"1"});
  });
  EXPECT_EQ(list.take(), std::nullopt);
}

TEST(TaskListPrefetch, NothingIsReadOnceTheListWasAskedFor) {
  TaskListPrefetch list;
  // An early take returns at once and also makes the fill below skip its reader.
  EXPECT_EQ(list.take(), std::nullopt);
  bool read = false;
  list.fill([&] {
    read = true;
    return Documents(TaskDocuments{});
  });
  EXPECT_FALSE(read);
}

TEST(TaskListPrefetch, AFailedReadIsNotServed) {
  TaskListPrefetch list;
  list.fill([] { return Documents(Unexpected{StorageError::database("locked")}); });
  EXPECT_EQ(list.take(), std::nullopt);
}

}  // namespace
}  // namespace brushloom
