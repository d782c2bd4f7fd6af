/*
 * Matches each command against a scripted list under one mutex and hands back the stored answer. A
 * test fills the list through expect() and the chained setters and passes runner() to the code
 * under test; verify(), run at the latest by the destructor, reports what was not used.
 * Expectations are marked as used and never removed, which keeps references to them valid and lets
 * verify() find the leftovers.
 */
#include "kivtest/fake_runner.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace kiv::kivtest {

namespace {

void appendQuoted(std::string& out, const std::string& s) {
  out.push_back('"');
  // Unsigned, so that bytes from 0x80 up do not compare as negative and land in the control
  // branch: a tab becomes \x09, while UTF-8 text passes through unchanged.
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c < 0x20 || c == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
}

}  // namespace

std::string formatCall(const std::string& program, const std::vector<std::string>& args) {
  std::string out = "[";
  appendQuoted(out, program);
  for (const auto& a : args) {
    out += ", ";
    appendQuoted(out, a);
  }
  out += "]";
  return out;
}

FakeRunner::Expectation& FakeRunner::Expectation::returns(std::string output) {
  answer_ = {std::move(output), std::nullopt};
  return *this;
}

FakeRunner::Expectation& FakeRunner::Expectation::fails(std::string output, std::string error) {
  answer_ = {std::move(output), platform::Error(std::move(error))};
  return *this;
}

FakeRunner::Expectation& FakeRunner::Expectation::exits(int status, std::string output) {
  answer_.output = std::move(output);
  // Drops an error left by an earlier fails() or exits(), since only a nonzero status sets one
  // below.
  answer_.error.reset();
  if (status != 0) answer_.error = platform::Error("exit status " + std::to_string(status));
  return *this;
}

FakeRunner::Expectation& FakeRunner::Expectation::then(std::function<void()> effect) {
  effect_ = std::move(effect);
  return *this;
}

FakeRunner::~FakeRunner() { verify(); }

FakeRunner::Expectation& FakeRunner::expect(std::string program, std::vector<std::string> args) {
  std::lock_guard l(mu_);
  // A deque keeps references to its elements valid while it grows at the end; a vector would move
  // them.
  auto& e = expected_.emplace_back();
  e.call_ = Call{std::move(program), std::move(args)};
  return e;
}

FakeRunner::Fn FakeRunner::runner() {
  return [this](const platform::Context& ctx, const std::string& program,
                const std::vector<std::string>& args) { return (*this)(ctx, program, args); };
}

platform::CommandResult FakeRunner::operator()(const platform::Context&, const std::string& program,
                                               const std::vector<std::string>& args) {
  std::function<void()> effect;
  platform::CommandResult answer;
  {
    std::lock_guard l(mu_);
    // Recorded before matching, so that calls() also shows the commands that fail below.
    calls_.push_back(Call{program, args});
    auto matches = [&](const Expectation& e) {
      return e.call_.program == program && e.call_.args == args;
    };
    Expectation* hit = nullptr;
    std::string failure;
    if (order_ == Order::kStrict) {
      Expectation* next = nullptr;
      // A mismatch uses nothing up. With A and B expected, a first call of B fails and leaves A as
      // the next one, so a following A still matches.
      for (auto& e : expected_)
        if (!e.used_) {
          next = &e;
          break;
        }
      if (next != nullptr && matches(*next))
        hit = next;
      else if (next != nullptr)
        failure = "command differs from the next expected one\n  expected: " +
                  formatCall(next->call_.program, next->call_.args) +
                  "\n    actual: " + formatCall(program, args);
      else
        failure = "unexpected command after all expected ones: " + formatCall(program, args);
    } else {
      for (auto& e : expected_)
        if (!e.used_ && matches(e)) {
          hit = &e;
          break;
        }
      if (hit == nullptr) {
        failure = "unexpected command: " + formatCall(program, args) + "\n  still expected:";
        for (auto& e : expected_)
          if (!e.used_) failure += "\n    " + formatCall(e.call_.program, e.call_.args);
      }
    }
    if (hit == nullptr) {
      ADD_FAILURE() << "FakeRunner: " << failure;
      return {"", platform::Error("FakeRunner: unexpected command " + formatCall(program, args))};
    }
    hit->used_ = true;
    // Copied out so that the effect runs after the lock is released; an effect that calls this
    // runner or calls() would otherwise lock mu_ twice.
    effect = hit->effect_;
    answer = hit->answer_;
  }
  if (effect) effect();
  return answer;
}

bool FakeRunner::verify() {
  std::lock_guard l(mu_);
  bool all = true;
  for (auto& e : expected_) {
    if (e.used_) continue;
    all = false;
    if (e.reported_) continue;
    // Keeps a later verify(), such as the destructor's, from repeating the failure; the result is
    // false all the same.
    e.reported_ = true;
    ADD_FAILURE() << "FakeRunner: expected command never ran: "
                  << formatCall(e.call_.program, e.call_.args);
  }
  return all;
}

std::vector<FakeRunner::Call> FakeRunner::calls() const {
  std::lock_guard l(mu_);
  return calls_;
}

}  // namespace kiv::kivtest
