/*
 * Tests the context tree against the real steady clock: deadlines can only get earlier on the way
 * down, a cancel reaches descendants but not ancestors, and values are looked up towards the root.
 * The cases about ending build a small tree, cancel a node or let a deadline pass, then read the
 * error of its relatives through endedWith. The last two add a second thread, one to wake a
 * sleeper and one to race cancel() against the making of children.
 */
#include "platform/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace kiv::platform {
namespace {

using namespace std::chrono_literals;
using Clock = Context::Clock;

// False while the context still runs, so a true result proves both that it ended and why.
bool endedWith(const Context& c, ErrorKind kind) {
  auto e = c.err();
  return e && e->is(kind);
}

TEST(Context, BackgroundNeverEnds) {
  auto bg = Context::background();
  EXPECT_FALSE(bg.err());
  EXPECT_FALSE(bg.deadline());
  bg.cancel();  // not cancelable: ignored
  EXPECT_FALSE(bg.done());
  EXPECT_TRUE(bg.sleep(1ms));
}

TEST(Context, ChildCannotExtendTheDeadline) {
  auto parent = Context::background().withTimeout(50ms);
  auto later = parent.withTimeout(1h);
  auto viaValue = parent.withValue(this, std::make_shared<int>(1)).withCancel();
  // One hour from now lies beyond the parent's 50ms, so the child must report exactly the parent's
  // time point, not a recomputed one.
  EXPECT_EQ(later.deadline(), parent.deadline());
  EXPECT_EQ(viaValue.deadline(), parent.deadline());

  // Asks for 10s but is cut short by the inherited 50ms deadline. Parent and viaValue share that
  // time point, so they must have ended too once this returns.
  auto s = later.sleep(10s);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().is(kDeadlineExceeded));
  EXPECT_EQ(s.error().message(), "context deadline exceeded");
  EXPECT_TRUE(endedWith(parent, kDeadlineExceeded));
  EXPECT_TRUE(endedWith(viaValue, kDeadlineExceeded));
}

TEST(Context, EarlierChildDeadlineDoesNotEndTheParent) {
  auto parent = Context::background().withTimeout(1h);
  auto child = parent.withTimeout(10ms);
  EXPECT_LT(*child.deadline(), *parent.deadline());
  EXPECT_FALSE(child.sleep(1s));
  EXPECT_TRUE(endedWith(child, kDeadlineExceeded));
  EXPECT_FALSE(parent.done());
}

TEST(Context, CancelReachesDescendantsNotAncestors) {
  auto root = Context::background().withCancel();
  auto mid = root.withCancel();
  // A copy is a handle on the same node, so canceling it below must end mid itself and not just
  // the copy.
  auto copyOfMid = mid;
  auto leaf = mid.withValue(this, std::make_shared<int>(1)).withTimeout(1h);
  auto sibling = root.withCancel();

  copyOfMid.cancel();
  EXPECT_TRUE(endedWith(mid, kCanceled));
  EXPECT_EQ(mid.err()->message(), "context canceled");
  EXPECT_TRUE(endedWith(leaf, kCanceled));
  EXPECT_FALSE(root.done());
  EXPECT_FALSE(sibling.done());

  // A child made after the cancel is born ended.
  EXPECT_TRUE(endedWith(mid.withTimeout(1h), kCanceled));
  // A value node cannot be canceled itself, so this result must come from its ended parent.
  EXPECT_TRUE(endedWith(mid.withValue(this, nullptr), kCanceled));

  root.cancel();
  EXPECT_TRUE(endedWith(sibling, kCanceled));
}

TEST(Context, ValueContextCannotBeCanceledItself) {
  auto parent = Context::background().withCancel();
  auto v = parent.withValue(this, std::make_shared<int>(1));
  // The cancel is dropped here and must not be passed up to the cancelable parent either.
  v.cancel();
  EXPECT_FALSE(v.done());
  EXPECT_FALSE(parent.done());
}

TEST(Context, FirstReasonToEndIsKept) {
  // The deadline passed before the cancel: still a deadline.
  auto timed = Context::background().withTimeout(1ms);
  // Nothing reads the context between the deadline and the cancel, so cancel() must not overwrite
  // a deadline that passed unobserved.
  std::this_thread::sleep_for(5ms);
  timed.cancel();
  EXPECT_TRUE(endedWith(timed, kDeadlineExceeded));

  // Canceled before its deadline: stays canceled after the deadline passes.
  auto deadline = Clock::now() + 500ms;
  auto canceled = Context::background().withDeadline(deadline);
  canceled.cancel();
  std::this_thread::sleep_until(deadline + 10ms);
  EXPECT_TRUE(endedWith(canceled, kCanceled));

  // The same through a parent: a child whose own deadline passed first.
  auto parent = Context::background().withCancel();
  auto child = parent.withTimeout(1ms);
  std::this_thread::sleep_for(5ms);
  parent.cancel();
  EXPECT_TRUE(endedWith(child, kDeadlineExceeded));
  EXPECT_TRUE(endedWith(parent, kCanceled));
}

TEST(Context, ValuesAreFoundFromBelowOnly) {
  // Keys are compared by address, so two objects with the same content still name different
  // values.
  static const char keyA = 0;
  static const char keyB = 0;
  auto root = Context::background();
  auto a1 = root.withValue(&keyA, std::make_shared<std::string>("a1"));
  auto b = a1.withTimeout(1h).withValue(&keyB, std::make_shared<std::string>("b"));
  auto a2 = b.withCancel().withValue(&keyA, std::make_shared<std::string>("a2"));

  auto get = [](const Context& c, const void* k) -> std::string {
    auto v = c.value(k);
    return v ? *std::static_pointer_cast<std::string>(v) : "<none>";
  };
  EXPECT_EQ(get(root, &keyA), "<none>");
  EXPECT_EQ(get(a1, &keyA), "a1");
  EXPECT_EQ(get(a1, &keyB), "<none>");
  EXPECT_EQ(get(b, &keyA), "a1");
  EXPECT_EQ(get(b, &keyB), "b");
  EXPECT_EQ(get(a2, &keyA), "a2");  // the nearest one wins
  EXPECT_EQ(get(a2, &keyB), "b");
}

TEST(Context, SleepRunsItsTimeWhenNothingEnds) {
  auto start = Clock::now();
  EXPECT_TRUE(Context::background().withCancel().withTimeout(1h).sleep(30ms));
  EXPECT_GE(Clock::now() - start, 30ms);
}

TEST(Context, SleepWakesOnCancelFromAnotherThread) {
  auto root = Context::background().withCancel();
  // Sleeping on a descendant reached through a value node: the cancel of the
  // ancestor must still wake it.
  auto sleeper = root.withValue(this, nullptr).withTimeout(1h);
  std::thread canceler([&] {
    std::this_thread::sleep_for(50ms);
    root.cancel();
  });
  auto start = Clock::now();
  auto s = sleeper.sleep(30s);
  auto took = Clock::now() - start;
  canceler.join();
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().is(kCanceled));
  // A generous bound: far above the 50ms before the cancel, for slow machines, yet far below the
  // 30s that a missed wake-up would take.
  EXPECT_LT(took, 5s);
}

TEST(Context, ChildrenMadeWhileCancelingAllEnd) {
  auto root = Context::background().withCancel();
  std::atomic<bool> stop = false;
  std::atomic<int> count = 0;
  // Only the maker touches this vector until it is joined; the main thread follows progress
  // through the atomic count instead.
  std::vector<Context> made;
  std::thread maker([&] {
    while (!stop) {
      made.push_back(root.withCancel().withValue(this, nullptr).withTimeout(1h));
      ++count;
    }
  });
  auto waitFor = [&](int n) {
    while (count < n) std::this_thread::yield();
  };
  waitFor(100);
  root.cancel();  // races with the maker's registrations
  // Waiting for 100 more after this point makes the vector hold children from both before and
  // after the cancel, besides those caught in the middle.
  int atCancel = count;
  waitFor(atCancel + 100);
  stop = true;
  maker.join();
  for (const auto& c : made) ASSERT_TRUE(endedWith(c, kCanceled));
}

}  // namespace
}  // namespace kiv::platform
