// The feedback endpoint.
#include "backend/api/client.h"

namespace kelvaro::api {

// Passes no place for an answer, so success carries no data; an empty contact is still sent.
Status Client::SubmitFeedback(const std::string& content, const std::string& category, const std::string& contact) {
  return request("POST", "/api/v1/feedback",
                 nlohmann::json{{"content", content}, {"category", category}, {"contact", contact}});
}

}  // namespace kelvaro::api
