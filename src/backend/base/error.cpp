/*
 * Builds wrapped errors and walks their cause chains by raw pointer; that holds because each error
 * keeps its cause alive through a shared pointer.
 */
#include "backend/base/error.h"

namespace kelvaro::base {

const Error& Error::root() const {
  const Error* e = this;
  while (e->cause_) e = e->cause_.get();
  return *e;
}

bool Error::is(std::string_view text) const {
  for (const Error* e = this; e; e = e->cause_.get())
    if (e->text_ == text) return true;
  return false;
}

Error wrap(std::string_view prefix, Error cause) {
  std::string text;
  text.reserve(prefix.size() + 2 + cause.text().size());
  text.append(prefix).append(": ").append(cause.text());
  // The joined text must be complete before this line, since the cause it reads from is moved away
  // here.
  return Error(std::move(text), std::move(cause));
}

Error canceledError() { return Error(ErrorCode::kCanceled, std::string(kCanceled)); }
std::string faultText(std::exception_ptr p) {
  try {
    // p must not be null: rethrowing a null exception_ptr is undefined behaviour.
    std::rethrow_exception(p);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown fault";
  }
}

Error deadlineExceededError() { return Error(ErrorCode::kDeadlineExceeded, std::string(kDeadlineExceeded)); }

}  // namespace kelvaro::base
