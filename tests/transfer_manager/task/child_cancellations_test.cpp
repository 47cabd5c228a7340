// A folder's children's cancellation sources: cancelled with the folder, each on its own, and let
// go of by the folder's token once the child has ended.
#include <gtest/gtest.h>
#include <pplx/pplxtasks.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "transfer_manager/task/child_cancellations.h"

using tidewell::ChildCancellations;

namespace {

// Something the child's token holds (through a callback) for as long as its source lives.
std::weak_ptr<int> hold_in(const pplx::cancellation_token_source& source) {
  auto held = std::make_shared<int>(0);
  source.get_token().register_callback([held] {});
  return held;
}

TEST(ChildCancellations, TheFolderReachesItsLinkedChildrenAndAChildStopsOnlyItself) {
  pplx::cancellation_token_source folder;
  ChildCancellations links(folder.get_token());
  auto a = links.link(1);
  auto b = links.link(2);
  auto ended = links.link(3);
  EXPECT_TRUE(links.unlink(3));

  a.cancel();
  EXPECT_FALSE(b.get_token().is_canceled());
  EXPECT_FALSE(folder.get_token().is_canceled());

  folder.cancel();
  EXPECT_TRUE(b.get_token().is_canceled());
  EXPECT_FALSE(ended.get_token().is_canceled());
  // Linked after the folder was cancelled: cancelled at once.
  EXPECT_TRUE(links.link(4).get_token().is_canceled());
}

TEST(ChildCancellations, AnEndedChildIsNoLongerHeldByTheFolder) {
  pplx::cancellation_token_source folder;
  ChildCancellations links(folder.get_token());
  std::weak_ptr<int> held;
  {
    auto child = links.link(7);
    held = hold_in(child);
  }
  EXPECT_FALSE(held.expired()) << "a linked child lives as long as its link";
  EXPECT_TRUE(links.unlink(7));
  EXPECT_TRUE(held.expired());
  EXPECT_FALSE(links.unlink(7)) << "a child is unlinked once";
  EXPECT_EQ(links.linked(), 0u);
}

TEST(ChildCancellations, LinksLeftGoWithTheObjectAndANoneTokenStillCounts) {
  pplx::cancellation_token_source folder;
  std::weak_ptr<int> held;
  {
    ChildCancellations links(folder.get_token());
    held = hold_in(links.link(1));
  }
  EXPECT_TRUE(held.expired());

  ChildCancellations none(pplx::cancellation_token::none());
  auto child = none.link(5);
  EXPECT_FALSE(child.get_token().is_canceled());
  EXPECT_EQ(none.linked(), 1u);
  EXPECT_TRUE(none.unlink(5));
  EXPECT_FALSE(none.unlink(5));
}

// Children ending while the folder is cancelled on another thread: each is unlinked once, and
// nothing is left linked.
TEST(ChildCancellations, UnlinksRaceTheFoldersCancellation) {
  for (int round = 0; round < 20; ++round) {
    pplx::cancellation_token_source folder;
    ChildCancellations links(folder.get_token());
    constexpr int kChildren = 200;
    std::vector<pplx::cancellation_token_source> children;
    for (int i = 0; i < kChildren; ++i) children.push_back(links.link(i));
    std::atomic<int> unlinked{0};
    std::thread ender([&] {
      for (int i = 0; i < kChildren; ++i) unlinked += links.unlink(i) ? 1 : 0;
    });
    folder.cancel();
    ender.join();
    EXPECT_EQ(unlinked.load(), kChildren);
    EXPECT_EQ(links.linked(), 0u);
  }
}

}  // namespace
