#include "platform/context.h"

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace kiv::platform {

struct Context::Node {
  std::shared_ptr<Node> parent;
  std::optional<Clock::time_point> deadline;  // the effective one, parent's included
  bool cancelable = false;
  const void* key = nullptr;
  std::shared_ptr<void> value;

  // Cancellation is shared by the whole tree below a cancelable node: a child
  // registers itself so that cancel() can wake its sleepers.
  std::mutex mu;
  std::condition_variable cv;
  bool canceled = false;
  // When the cancel happened: a deadline that had already passed by then stays
  // the reason the context ended, as it was before the cancel.
  Clock::time_point canceledAt;
  std::vector<std::weak_ptr<Node>> children;

  // The earliest cancel of this node or an ancestor.
  std::optional<Clock::time_point> canceledSince() {
    std::optional<Clock::time_point> at;
    for (Node* n = this; n != nullptr; n = n->parent.get()) {
      if (n->cancelable) {
        std::lock_guard l(n->mu);
        if (n->canceled && (!at || n->canceledAt < *at)) at = n->canceledAt;
      }
    }
    return at;
  }

  void cancelTree(Clock::time_point at) {
    std::vector<std::weak_ptr<Node>> kids;
    {
      std::lock_guard l(mu);
      if (!canceled) {
        canceled = true;
        canceledAt = at;
      }
      kids.swap(children);
    }
    cv.notify_all();
    for (auto& w : kids)
      if (auto k = w.lock()) k->cancelTree(at);
  }
};

namespace {

std::shared_ptr<Context::Node> child(const std::shared_ptr<Context::Node>& parent) {
  auto n = std::make_shared<Context::Node>();
  n->parent = parent;
  n->deadline = parent ? parent->deadline : std::nullopt;
  // Register with every cancelable ancestor so a cancel there wakes our sleepers.
  for (auto* a = parent.get(); a != nullptr; a = a->parent.get()) {
    if (!a->cancelable) continue;
    std::lock_guard l(a->mu);
    if (a->canceled) {
      if (!n->canceled || a->canceledAt < n->canceledAt) n->canceledAt = a->canceledAt;
      n->canceled = true;
    } else {
      std::erase_if(a->children, [](const auto& w) { return w.expired(); });
      a->children.push_back(n);
    }
  }
  return n;
}

}  // namespace

Context Context::background() { return Context(nullptr); }

Context Context::withDeadline(Clock::time_point d) const {
  auto n = child(node_);
  if (!n->deadline || d < *n->deadline) n->deadline = d;
  n->cancelable = true;
  return Context(std::move(n));
}

Context Context::withCancel() const {
  auto n = child(node_);
  n->cancelable = true;
  return Context(std::move(n));
}

void Context::cancel() const {
  if (node_ && node_->cancelable) node_->cancelTree(Clock::now());
}

Context Context::withValue(const void* key, std::shared_ptr<void> value) const {
  auto n = child(node_);
  n->key = key;
  n->value = std::move(value);
  return Context(std::move(n));
}

std::shared_ptr<void> Context::value(const void* key) const {
  for (Node* n = node_.get(); n != nullptr; n = n->parent.get())
    if (n->key == key && n->value) return n->value;
  return nullptr;
}

std::optional<Error> Context::err() const {
  if (!node_) return std::nullopt;
  auto deadlineErr = [] { return Error("context deadline exceeded", kDeadlineExceeded); };
  if (auto at = node_->canceledSince()) {
    if (node_->deadline && *node_->deadline <= *at) return deadlineErr();
    return Error("context canceled", kCanceled);
  }
  if (node_->deadline && Clock::now() >= *node_->deadline) return deadlineErr();
  return std::nullopt;
}

std::optional<Context::Clock::time_point> Context::deadline() const {
  return node_ ? node_->deadline : std::nullopt;
}

Status Context::sleep(Clock::duration d) const {
  auto until = Clock::now() + d;
  if (node_ && node_->deadline && *node_->deadline < until) until = *node_->deadline;
  // Wait on the nearest cancelable node: cancellation of it or of any ancestor
  // reaches it through cancelTree.
  Node* waitOn = nullptr;
  for (Node* n = node_.get(); n != nullptr; n = n->parent.get())
    if (n->cancelable) { waitOn = n; break; }
  if (waitOn == nullptr) {
    std::this_thread::sleep_until(until);
  } else {
    std::unique_lock l(waitOn->mu);
    waitOn->cv.wait_until(l, until, [&] { return waitOn->canceled; });
  }
  if (auto e = err()) return std::unexpected(*e);
  return {};
}

}  // namespace kiv::platform
