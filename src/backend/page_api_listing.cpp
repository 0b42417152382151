// Prints what the page relies on in the program's interface, as JSON: the methods the program
// binds, by service in bind order ("methods"), and the error texts that the page tells apart
// ("texts"). The page's tests hold their method map against it.
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

#include "backend/app.h"

int main() {
  using namespace kelvaro;
  Application app;  // no service is built: binding records the names and nothing is called
  shell::Bridge bridge;
  app.bindServices(bridge);
  nlohmann::ordered_json methods = nlohmann::ordered_json::object();
  for (const auto& s : bridge.services()) methods[s] = bridge.methods(s);
  const nlohmann::ordered_json out = {
      {"methods", methods},
      {"texts", {{"noRows", std::string(storage::kNoRows)}, {"notLoggedIn", std::string(user::kNoConnection)}}},
  };
  const std::string text = out.dump(2) + "\n";
  return std::fputs(text.c_str(), stdout) < 0 ? 1 : 0;
}
