// A scriptable HTTP and HTTPS server for the tests of the HTTP clients: a native Linux program
// in both builds, so that under Wine WinHTTP talks to a real server on the other side of the
// loopback, as it would to a remote one.
//
//   kelvaro_http_test_server --port-file PATH [--tls-dir DIR]
//
// Listens on 127.0.0.1 (port 0) and writes "http=P" (and, with a TLS folder holding the test
// authority's certificates, "good=P self=P expired=P wronghost=P") to PATH once it listens.
// Control, on any listener:
//   POST /_ctl/routes    a JSON array of routes replacing the script (see Route below)
//   GET  /_ctl/requests  the requests received since the last script, as JSON
//   POST /_ctl/quit      ends the server
// It also ends when its parent process ends, and after --max-seconds (default 900).
#include <httplib.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

using nlohmann::json;

namespace {

// One scripted answer.
struct Route {
  std::string method = "*";  // or an exact method
  std::string path;          // exact path, without the query
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // sent as given; none added
  std::string body;
  size_t repeat = 1;      // the body is sent this many times over
  bool chunked = false;   // no Content-Length: chunked transfer coding
  int delayMs = 0;        // before the answer's headers
  size_t stallAfter = 0;  // with stallMs: bytes of body sent before the pause
  int stallMs = 0;        // pause inside the body
  int trickleMs = 0;      // the body goes one byte at a time, this long apart
  int times = -1;         // answers left; -1 for ever
  long long length = -1;  // a Content-Length to state instead of the body's own; the whole
                          // body is still sent, and a shorter one ends with the connection
};

std::mutex mu;  // guards routes and received
std::vector<Route> routes;
json received = json::array();

Route routeFrom(const json& j) {
  Route r;
  r.method = j.value("method", "*");
  r.path = j.at("path").get<std::string>();
  r.status = j.value("status", 200);
  // {"Name": "value", ...} or [["Name", "value"], ...] (which allows repeated names).
  if (auto it = j.find("headers"); it != j.end()) {
    if (it->is_object())
      for (const auto& [n, v] : it->items()) r.headers.emplace_back(n, v.get<std::string>());
    else
      for (const auto& h : *it) r.headers.emplace_back(h.at(0).get<std::string>(), h.at(1).get<std::string>());
  }
  r.body = j.value("body", "");
  // A file's bytes as the body (for binary bodies, which JSON texts cannot carry).
  if (auto f = j.find("bodyFile"); f != j.end()) {
    std::ifstream in(f->get<std::string>(), std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + f->get<std::string>());
    r.body.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  r.repeat = j.value("repeat", size_t{1});
  r.chunked = j.value("chunked", false);
  r.delayMs = j.value("delayMs", 0);
  r.stallAfter = j.value("stallAfter", size_t{0});
  r.stallMs = j.value("stallMs", 0);
  r.trickleMs = j.value("trickleMs", 0);
  r.times = j.value("times", -1);
  r.length = j.value("length", -1LL);
  return r;
}

// The body's byte at position i, without building a large body in memory.
char bodyAt(const Route& r, size_t i) { return r.body[i % r.body.size()]; }

void answer(const httplib::Request& req, httplib::Response& res) {
  if (req.path.rfind("/_ctl/", 0) == 0) {
    std::lock_guard lock(mu);
    if (req.path == "/_ctl/routes" && req.method == "POST") {
      try {
        std::vector<Route> next;
        for (const auto& j : json::parse(req.body)) next.push_back(routeFrom(j));
        routes = std::move(next);
        received = json::array();
        res.set_content("{}", "application/json");
      } catch (const std::exception& e) {
        res.status = 400;
        res.set_content(e.what(), "text/plain");
      }
    } else if (req.path == "/_ctl/requests") {
      res.set_content(received.dump(), "application/json");
    } else if (req.path == "/_ctl/quit") {
      res.set_content("{}", "application/json");
      std::thread([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        std::_Exit(0);
      }).detach();
    } else {
      res.status = 404;
    }
    return;
  }

  Route route;
  bool found = false;
  {
    std::lock_guard lock(mu);
    json headers = json::array();
    for (const auto& [n, v] : req.headers)
      if (n != "REMOTE_ADDR" && n != "REMOTE_PORT" && n != "LOCAL_ADDR" && n != "LOCAL_PORT") headers.push_back({n, v});
    std::string target = req.path;
    if (!req.params.empty()) {
      std::string q;
      for (const auto& [k, v] : req.params) q += (q.empty() ? "?" : "&") + k + "=" + v;
      target += q;
    }
    received.push_back({{"method", req.method}, {"path", target}, {"headers", headers}, {"body", req.body}});
    for (auto& r : routes) {
      if (r.path != req.path || (r.method != "*" && r.method != req.method) || r.times == 0) continue;
      if (r.times > 0) --r.times;
      route = r;
      found = true;
      break;
    }
  }
  if (!found) {
    res.status = 404;
    res.set_content("no route for " + req.method + " " + req.path, "text/plain");
    return;
  }
  if (route.delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(route.delayMs));
  res.status = route.status;
  std::string type;
  for (const auto& [n, v] : route.headers) {
    if (n == "Content-Type")
      type = v;
    else
      res.set_header(n.c_str(), v);
  }
  const size_t total = route.body.empty() ? 0 : route.body.size() * route.repeat;
  auto provide = [route, total](size_t offset, httplib::DataSink& sink) {
    // Writes in pieces of at most 16 KiB (one byte when trickling), pausing once at stallAfter.
    while (offset < total) {
      if (route.trickleMs > 0) {
        const char c = bodyAt(route, offset);
        if (!sink.write(&c, 1)) return false;
        ++offset;
        std::this_thread::sleep_for(std::chrono::milliseconds(route.trickleMs));
        continue;
      }
      size_t end = std::min(total, offset + 16384);
      if (route.stallMs > 0 && offset < route.stallAfter && end > route.stallAfter) end = route.stallAfter;
      std::string piece(end - offset, '\0');
      for (size_t i = offset; i < end; ++i) piece[i - offset] = bodyAt(route, i);
      if (!sink.write(piece.data(), piece.size())) return false;
      offset = end;
      if (route.stallMs > 0 && offset == route.stallAfter)
        std::this_thread::sleep_for(std::chrono::milliseconds(route.stallMs));
    }
    return true;
  };
  if (route.length >= 0) {
    const size_t stated = static_cast<size_t>(route.length);
    res.set_content_provider(stated, type.c_str(), [provide, total, stated](size_t offset, size_t, httplib::DataSink& sink) {
      // Past the stated length the rest goes out on the connection as if it were more body.
      return provide(offset, sink) && total >= stated;
    });
  } else if (route.chunked) {
    res.set_chunked_content_provider(type.c_str(), [provide](size_t offset, httplib::DataSink& sink) {
      bool ok = provide(offset, sink);
      sink.done();
      return ok;
    });
  } else if (total > 0 && (route.stallMs > 0 || route.trickleMs > 0 || total > (1u << 20))) {
    res.set_content_provider(total, type.c_str(), [provide](size_t offset, size_t, httplib::DataSink& sink) {
      return provide(offset, sink);
    });
  } else {
    // Set directly, so that an answer without a content type goes without one.
    std::string body;
    body.reserve(total);
    for (size_t i = 0; i < total; ++i) body.push_back(bodyAt(route, i));
    res.body = std::move(body);
    if (!type.empty()) res.set_header("Content-Type", type);
  }
}

void configure(httplib::Server& server) {
  server.new_task_queue = [] { return new httplib::ThreadPool(16); };
  server.set_read_timeout(30, 0);
  server.set_write_timeout(30, 0);
  auto handler = [](const httplib::Request& req, httplib::Response& res) { answer(req, res); };
  server.Get(".*", handler);
  server.Post(".*", handler);
  server.Put(".*", handler);
  server.Delete(".*", handler);
  server.Patch(".*", handler);
  server.Options(".*", handler);
}

}  // namespace

int main(int argc, char** argv) {
  std::string portFile, tlsDir;
  int maxSeconds = 900;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--port-file")
      portFile = argv[i + 1];
    else if (a == "--tls-dir")
      tlsDir = argv[i + 1];
    else if (a == "--max-seconds")
      maxSeconds = std::stoi(argv[i + 1]);
  }
  if (portFile.empty()) {
    std::fprintf(stderr, "usage: %s --port-file PATH [--tls-dir DIR] [--max-seconds N]\n", argv[0]);
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  // Never outlive the test that started it, whichever way that test ends.
  const pid_t parent = getppid();
  std::thread([parent, maxSeconds] {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(maxSeconds);
    while (getppid() == parent && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::_Exit(0);
  }).detach();

  std::vector<std::pair<std::string, std::unique_ptr<httplib::Server>>> servers;
  servers.emplace_back("http", std::make_unique<httplib::Server>());
  if (!tlsDir.empty()) {
    for (const char* name : {"good", "self", "expired", "wronghost"}) {
      const std::string cert = tlsDir + "/" + name + ".crt", key = tlsDir + "/" + name + ".key";
      auto s = std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str());
      if (!s->is_valid()) {
        std::fprintf(stderr, "cannot load %s or %s\n", cert.c_str(), key.c_str());
        return 1;
      }
      servers.emplace_back(name, std::move(s));
    }
  }
  std::string ports;
  for (auto& [name, s] : servers) {
    configure(*s);
    int port = s->bind_to_any_port("127.0.0.1");
    if (port <= 0) {
      std::fprintf(stderr, "cannot listen for %s\n", name.c_str());
      return 1;
    }
    ports += (ports.empty() ? "" : " ") + name + "=" + std::to_string(port);
  }
  std::vector<std::thread> threads;
  for (auto& [name, s] : servers) threads.emplace_back([srv = s.get()] { srv->listen_after_bind(); });
  {
    const std::string tmp = portFile + ".tmp";
    std::ofstream(tmp) << ports << "\n";
    std::rename(tmp.c_str(), portFile.c_str());
  }
  for (auto& t : threads) t.join();
  return 0;
}
