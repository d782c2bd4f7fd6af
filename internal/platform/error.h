#pragma once
// Failures as values: every fallible call returns Result<T> (or Status), whose
// error carries one English sentence for the operator, made where it happened.

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace kiv::platform {

// A distinct failure that callers test for (maintenance lock busy, a missing
// file, ...). Each library declares its own kinds as named constants; two kinds
// are the same when their names are equal. The empty kind is "no particular kind".
struct ErrorKind {
  std::string_view name;
  friend bool operator==(ErrorKind, ErrorKind) = default;
};

inline constexpr ErrorKind kNoKind{};
// The file or directory does not exist (ENOENT); many callers read it as "no record yet".
inline constexpr ErrorKind kNotFound{"not found"};
// A context ended before the work was done.
inline constexpr ErrorKind kDeadlineExceeded{"deadline exceeded"};
inline constexpr ErrorKind kCanceled{"canceled"};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, ErrorKind kind = kNoKind, int sysErrno = 0)
      : message_(std::move(message)), kind_(kind), errno_(sysErrno) {}

  // An error for a failed system call: the operating system's description, prefixed
  // with what was being done ("open /etc/x: No such file or directory"). ENOENT
  // gets the kind kNotFound.
  static Error fromErrno(std::string_view what, int sysErrno);

  const std::string& message() const { return message_; }
  ErrorKind kind() const { return kind_; }
  bool is(ErrorKind k) const { return kind_ == k; }
  // The errno of a failed system call, 0 otherwise.
  int sysErrno() const { return errno_; }

 private:
  std::string message_;
  ErrorKind kind_;
  int errno_ = 0;
};

// "prefix: cause" keeping the cause's kind and errno, as "%s: %w" does.
Error wrap(std::string_view prefix, const Error& cause);

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message, ErrorKind kind = kNoKind) {
  return std::unexpected(Error(std::move(message), kind));
}
inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }

}  // namespace kiv::platform

// Returns the error of a failed Result/Status from the enclosing function.
#define KIV_TRY(expr)                                          \
  do {                                                         \
    if (auto kiv_try_r_ = (expr); !kiv_try_r_)                 \
      return ::std::unexpected(std::move(kiv_try_r_).error()); \
  } while (0)
