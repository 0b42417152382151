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
  return Error(std::move(text), std::move(cause));
}

Error canceledError() { return Error(ErrorCode::kCanceled, std::string(kCanceled)); }
Error deadlineExceededError() { return Error(ErrorCode::kDeadlineExceeded, std::string(kDeadlineExceeded)); }

}  // namespace kelvaro::base
