#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace orvane {

// An error value: a message with the chain of errors that caused it, outermost first.
// Errors cross module boundaries as values; nothing here throws.
class Error {
 public:
  explicit Error(std::string message) { chain_.push_back(std::move(message)); }

  // Builds an error whose single cause is `cause` (for example a system error text).
  static Error with_cause(std::string message, std::string cause) {
    Error e(std::move(cause));
    return std::move(e).context(std::move(message));
  }

  // Wraps this error in a short context message; the old message becomes the first cause.
  Error context(std::string message) && {
    chain_.insert(chain_.begin(), std::move(message));
    return std::move(*this);
  }

  const std::string& message() const { return chain_.front(); }
  // Causes only, each the cause of the one before it.
  std::vector<std::string> causes() const { return {chain_.begin() + 1, chain_.end()}; }
  const std::vector<std::string>& chain() const { return chain_; }

 private:
  std::vector<std::string> chain_;
};

// Either a value or an Error.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  const T& value() const& { return std::get<0>(v_); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  const Error& error() const& { return std::get<1>(v_); }
  Error&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, Error> v_;
};

// Success without a value, or an Error.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)) {}

  bool ok() const { return !error_; }
  explicit operator bool() const { return ok(); }
  // Only on failure.
  const Error& error() const& { return *error_; }
  Error&& error() && { return std::move(*error_); }

 private:
  // Success holds nothing, so the many `return {}` on per-event paths never allocate.
  std::optional<Error> error_;
};

using Status = Result<void>;

// The whole chain on one line, "message: cause: cause", for log lines.
std::string describe(const Error& error);

// The text of errno value `err`, as the C library describes it.
std::string system_error_text(int err);

// The report written on standard error when a fatal error ends the process:
// "Error: " and the message, then the causes under "Caused by:".
std::string format_error_report(const Error& error);

}  // namespace orvane
