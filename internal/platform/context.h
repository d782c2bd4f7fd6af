#pragma once
// A cancellable deadline passed through every call that may block. A context is
// a cheap, copyable handle; children see their parent's end and deadline, and a
// parent never sees its children's. Background workers start from background().

#include <chrono>
#include <memory>
#include <optional>

#include "platform/error.h"

namespace kiv::platform {

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // The root context: never ends, no deadline, no values.
  static Context background();

  // A child that ends at the earlier of the parent's deadline and `d`.
  Context withDeadline(Clock::time_point d) const;
  Context withTimeout(Clock::duration t) const { return withDeadline(Clock::now() + t); }

  // A child that also ends when cancel() is called on it (or on any copy of it).
  Context withCancel() const;
  // Ends this context and every context derived from it. A context that was not
  // made by withCancel/withDeadline/withTimeout cannot be canceled and ignores this.
  void cancel() const;

  // A child carrying `value` under `key` (any address unique to the caller).
  Context withValue(const void* key, std::shared_ptr<void> value) const;
  // The nearest value stored under `key`, or null.
  std::shared_ptr<void> value(const void* key) const;

  // The error once the context has ended (kDeadlineExceeded "context deadline
  // exceeded" or kCanceled "context canceled"), std::nullopt while it runs.
  std::optional<Error> err() const;
  bool done() const { return err().has_value(); }
  std::optional<Clock::time_point> deadline() const;

  // Sleeps for `d` or until the context ends, whichever is first; the context's
  // error when it ended.
  Status sleep(Clock::duration d) const;

  struct Node;  // shared state, defined in context.cpp

 private:
  explicit Context(std::shared_ptr<Node> n) : node_(std::move(n)) {}
  std::shared_ptr<Node> node_;
};

}  // namespace kiv::platform
