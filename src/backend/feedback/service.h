// The feedback service the page calls: sends the user's feedback to the cloud service through
// the shared Client. Feedback needs a login and is not kept locally.
//
// Threads: any method may be called from several threads at once; Submit blocks on the network
// for up to the client's time-out. No state of its own.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "backend/api/client.h"
#include "backend/base/error.h"

namespace kelvaro::feedback {

inline constexpr std::string_view kNotLoggedIn = "服务器连接失败，请检查网络后重试";
inline constexpr std::string_view kDefaultCategory = "general";

struct SubmitRequest {
  std::string UserID{};  // never sent
  std::string Content{};
  std::string Category{};
  std::string Contact{};
};
void from_json(const nlohmann::json& j, SubmitRequest& r);

class Service {
 public:
  explicit Service(std::shared_ptr<api::Client> api) : api_(std::move(api)) {}

  // Empty content succeeds without sending anything; otherwise a login is needed (its absence
  // reads as a connection failure), and an empty category goes as "general".
  base::Status Submit(const SubmitRequest& req);
  // Always an empty JSON array: nothing is kept here.
  nlohmann::json List();

 private:
  std::shared_ptr<api::Client> api_;
};

}  // namespace kelvaro::feedback
