/*
 * Turns the page's JSON into a request and hands it to the shared client once content and login
 * have been checked.
 */
#include "backend/feedback/service.h"

namespace kelvaro::feedback {
namespace {
// A missing or null key reads as "", while a value that is not a string makes get throw.
std::string text(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  return it->get<std::string>();
}
}  // namespace

void from_json(const nlohmann::json& j, SubmitRequest& r) {
  r = SubmitRequest{text(j, "userId"), text(j, "content"), text(j, "category"), text(j, "contact")};
}

base::Status Service::Submit(const SubmitRequest& req) {
  if (req.Content.empty()) return {};
  // The null test must come first, since Token() is called through the pointer.
  if (!api_ || api_->Token().empty()) return base::fail(std::string(kNotLoggedIn));
  const std::string category = req.Category.empty() ? std::string(kDefaultCategory) : req.Category;
  return api_->SubmitFeedback(req.Content, category, req.Contact);
}

nlohmann::json Service::List() { return nlohmann::json::array(); }

}  // namespace kelvaro::feedback
