// The HTTP API of the cloud service: health check, accounts (register, login, refresh), profile,
// password, cleanup statistics and feedback, answered as JSON. Every answer, errors included,
// is application/json; an error is {"error": "<Chinese text>"}.
//
// Tokens: an access token (Authorization: Bearer) lives accessTtl seconds; the refresh token
// lives refreshTtl seconds and is spent by its one use, which issues a new pair in the same
// session; presenting a spent refresh token again ends that session (both its tokens). A password
// change ends every other session of the account. Logins are refused for a while after too many
// failures for the account or from the client's address, and registrations after too many from
// one address; the client's address is read from X-Forwarded-For only when a trusted proxy sent it.
//
// Logged per request: method, path, status and client address; never a body, a header, a
// password or a token.
//
// Threads: install() once before serving; the handler then runs on the HTTP server's worker
// threads, many at once, and blocks on the store and on password hashing (never on a client:
// the server reads and writes the sockets).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "backend/base/error.h"
#include "backend/net/http_server.h"
#include "server/address.h"
#include "server/secrets.h"
#include "server/store.h"

namespace kelvaro::server {

struct ApiOptions {
  int64_t accessTtl = 24 * 3600;
  int64_t refreshTtl = 30 * 24 * 3600;
  int loginLimitAccount = 5;
  int loginLimitAddress = 20;
  int64_t loginWindow = 15 * 60;
  int64_t loginDelay = 30;  // an account's wait once at its limit, doubling with each further failure
  int registerLimitAddress = 10;
  int64_t registerWindow = 3600;
  std::vector<AddressRange> trustedProxies;  // peers whose X-Forwarded-For names the client
  size_t maxBodyBytes = 64 * 1024;
  PasswordCost passwordCost;
  int64_t feedbackPerDay = 20;           // feedback entries per account within a day
  int64_t feedbackBytesPerDay = 100000;  // and their bytes (content, category and contact)
  int maxHashes = 1;                     // password hashes and checks at once; beyond, 503 at once
  std::string hashGateForTests;          // while this file exists, hashes wait (a test holds them)
};

class Api {
 public:
  Api(Store& store, ApiOptions options) : store_(store), options_(options) {}
  // Prepares what the handlers need (a stand-in password hash); call once.
  base::Status init();
  // Sets the server's admission (framing and body limits, decided on the head), its refusals
  // (worded as the API's JSON errors) and its access log; answers the handler of every route.
  net::Handler install(net::ServerOptions& server);

  struct Context;

 private:
  Store& store_;
  ApiOptions options_;
  std::string dummyHash_;  // verified against for unknown names, so they take as long as known ones
};

// The form of a user name that must be unique: ASCII letters folded to lower case.
std::string usernameKey(std::string_view name);

}  // namespace kelvaro::server
