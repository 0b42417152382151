// Errors as values. An Error carries its text and an optional cause; wrap("init scan cache", e)
// reads "init scan cache: <cause text>" and keeps e reachable through cause(). Result<T> is
// std::expected<T, Error>. Immutable once made; safe to copy and share between threads.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace kelvaro::base {

class Error {
 public:
  Error() = default;
  explicit Error(std::string text) : text_(std::move(text)) {}
  Error(std::string text, Error cause)
      : text_(std::move(text)), cause_(std::make_shared<const Error>(std::move(cause))) {}

  // The whole text, causes included (what the page or the log shows).
  const std::string& text() const { return text_; }
  // The error this one wraps, or null.
  const Error* cause() const { return cause_.get(); }
  // The innermost error of the chain (this one when nothing is wrapped).
  const Error& root() const;
  // True when this error or one of its causes has exactly this text.
  bool is(std::string_view text) const;

 private:
  std::string text_;
  std::shared_ptr<const Error> cause_;
};

// "prefix: cause".
Error wrap(std::string_view prefix, Error cause);

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string text) { return std::unexpected(Error(std::move(text))); }
inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }

// Texts shared by every cancellable operation.
inline constexpr std::string_view kCanceled = "context canceled";
inline constexpr std::string_view kDeadlineExceeded = "context deadline exceeded";

}  // namespace kelvaro::base
