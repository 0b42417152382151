// This header defines Error, the failure value of every fallible call in Kelvaro, and
// Result<T> (std::expected<T, Error>) and Status (std::expected<void, Error>) that carry it.
// Nothing throws across a module boundary: a call answers its value or an Error.
//
// An Error has a text and a code. The text is what the page or the log shows, worded by whoever
// made the error ("remove C:\a.tmp: Access is denied."). The code says which of the few cases
// callers act on it is (ErrorCode below); everything else is ErrorCode::kOther. Codes are set
// where the fact is known: posixError and apiError set kNotFound from the system's own code,
// a cancelled operation makes canceledError(), and so on.
//
//   Result<std::string> readSetting(Database& db, const std::string& key) {
//     auto v = db.GetSetting(key);
//     if (!v) return std::unexpected(wrap("read setting " + key, v.error()));
//     return *v;
//   }
//
// Wrap an error when the caller knows something the text lacks (which step, which file):
// wrap("init scan cache", e) reads "init scan cache: <e's text>", keeps e reachable through
// cause(), and keeps e's code, for the case is still the same case. Pass an error on unchanged
// where the context adds nothing, and make a new Error where a failure starts.
//
// To tell a case apart, ask its predicate, never the text:
//
//   if (auto v = db.GetSetting("cloud_token"); !v && v.error().isNoRows()) ...  // no token stored
//
// Texts stay for people; where a rule must read them (the cleaner's skip rule matches phrases
// of the system's messages) that is said where it happens.
//
// Errors are immutable once made; safe to copy and to share between threads.
#pragma once

#include <cstdint>
#include <exception>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace kelvaro::base {

enum class ErrorCode : uint8_t {
  kOther,              // every case nobody tells apart
  kCanceled,           // the operation was cancelled: "context canceled"
  kDeadlineExceeded,   // its time ran out: "context deadline exceeded"
  kNotFound,           // the file, folder or path does not exist
  kNoRows,             // a query that answers one row found none: "sql: no rows in result set"
  kScheduledOnReboot,  // not done now; the system does it at the next restart
  kInUse,              // another process holds the file (a sharing or lock violation)
  kEndOfFile,          // a read found nothing more: "EOF"
  kInvalidArgument,    // a name or value the operation cannot take at all
  kAlreadyExists,      // the name is taken (a file, a user name)
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string text) : text_(std::move(text)) {}
  Error(ErrorCode code, std::string text) : text_(std::move(text)), code_(code) {}
  // text is the whole text (wrap() writes "prefix: cause"); the cause stays reachable and its
  // code is this error's code.
  Error(std::string text, Error cause)
      : text_(std::move(text)), code_(cause.code_), cause_(std::make_shared<const Error>(std::move(cause))) {}

  // The whole text, causes included (what the page or the log shows).
  const std::string& text() const { return text_; }
  ErrorCode code() const { return code_; }

  bool isCanceled() const { return code_ == ErrorCode::kCanceled; }
  bool isDeadlineExceeded() const { return code_ == ErrorCode::kDeadlineExceeded; }
  bool isNotFound() const { return code_ == ErrorCode::kNotFound; }
  bool isNoRows() const { return code_ == ErrorCode::kNoRows; }
  bool isScheduledOnReboot() const { return code_ == ErrorCode::kScheduledOnReboot; }
  bool isInUse() const { return code_ == ErrorCode::kInUse; }
  bool isEndOfFile() const { return code_ == ErrorCode::kEndOfFile; }
  bool isInvalidArgument() const { return code_ == ErrorCode::kInvalidArgument; }
  bool isAlreadyExists() const { return code_ == ErrorCode::kAlreadyExists; }

  // The error this one wraps, or null.
  const Error* cause() const { return cause_.get(); }
  // The innermost error of the chain (this one when nothing is wrapped).
  const Error& root() const;
  // True when this error or one of its causes has exactly this text.
  bool is(std::string_view text) const;

 private:
  std::string text_;
  ErrorCode code_ = ErrorCode::kOther;
  std::shared_ptr<const Error> cause_;
};

// "prefix: cause", with the cause's code.
Error wrap(std::string_view prefix, Error cause);

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string text) { return std::unexpected(Error(std::move(text))); }
inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }

// Texts shared by every cancellable operation, and their errors.
inline constexpr std::string_view kCanceled = "context canceled";
inline constexpr std::string_view kDeadlineExceeded = "context deadline exceeded";
Error canceledError();
Error deadlineExceededError();

// The text of a caught exception, for a log or an error: its what(), or "unknown fault".
std::string faultText(std::exception_ptr p);

}  // namespace kelvaro::base
