#pragma once
// A scripted stand-in for any runner seam (context, program, arguments) →
// (output, error). The test lists the commands it expects with their answers;
// an unexpected call or a different argument vector is a test failure that
// prints the whole vector, and answers with an error so the code under test
// takes its failure path instead of going on with made-up output.

#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/context.h"
#include "platform/process.h"

namespace kiv::kivtest {

class FakeRunner {
 public:
  using Fn = std::function<platform::CommandResult(
      const platform::Context&, const std::string& program, const std::vector<std::string>& args)>;

  enum class Order {
    kStrict,    // calls must come in the order expected
    kAnyOrder,  // each call takes the first unused expectation that matches
  };

  struct Call {
    std::string program;
    std::vector<std::string> args;
  };

  class Expectation {
   public:
    // Succeeds with this output.
    Expectation& returns(std::string output);
    // Fails with this output and error text.
    Expectation& fails(std::string output, std::string error = "exit status 1");
    // Ends with this exit status: "exit status N" as the error unless N is 0.
    Expectation& exits(int status, std::string output = "");
    // Runs when the call is matched, before the answer is given (for example to
    // write the file the real program would write).
    Expectation& then(std::function<void()> effect);

   private:
    friend class FakeRunner;
    Call call_;
    platform::CommandResult answer_;
    std::function<void()> effect_;
    bool used_ = false;
    bool reported_ = false;
  };

  explicit FakeRunner(Order order = Order::kStrict) : order_(order) {}
  FakeRunner(const FakeRunner&) = delete;
  FakeRunner& operator=(const FakeRunner&) = delete;
  // Fails the test for every expectation that was never called.
  ~FakeRunner();

  // Expects one call; the answer is empty output and success unless set on the
  // returned expectation, which stays valid as long as the runner.
  Expectation& expect(std::string program, std::vector<std::string> args);

  // The runner to hand to the code under test; it refers to this object.
  Fn runner();
  platform::CommandResult operator()(const platform::Context& ctx, const std::string& program,
                                     const std::vector<std::string>& args);

  // Fails the test for every expectation not yet called (each reported once);
  // true when all were called.
  bool verify();
  // Every call received, matched or not, in order.
  std::vector<Call> calls() const;

 private:
  Order order_;
  mutable std::mutex mu_;
  std::deque<Expectation> expected_;
  std::vector<Call> calls_;
};

// ["/usr/bin/nmcli", "-g", "a b"]: every element quoted, so that empty and
// blank-holding arguments show.
std::string formatCall(const std::string& program, const std::vector<std::string>& args);

}  // namespace kiv::kivtest
