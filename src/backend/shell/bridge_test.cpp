/*
 * Drives the bridge through its public calls, with JSON in and JSON or an error text out. A table
 * of calls runs against a small service bound under two names, and its call counter shows whether
 * a refused call stopped before the method. Further tests check the order in which bound names are
 * listed and that overlapping calls do not wait for one another. The bridge keeps bare pointers to
 * the bound objects, so each test declares the object before the bridge.
 */
#include "backend/shell/bridge.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace kelvaro::shell {
namespace {

struct Options {
  std::vector<std::string> Drives;
  bool Deep = false;
};
// at() throws on a missing key and get_to() on a wrong type. The bridge's fromJson catches either
// and answers "invalid object", which the last two Flip rows rely on.
void from_json(const Json& j, Options& o) {
  j.at("drives").get_to(o.Drives);
  j.at("deep").get_to(o.Deep);
}
// An empty Drives is written as [] here, because the bridge's empty-list-to-null rule looks only
// at a method's direct result, not inside a record.
void to_json(Json& j, const Options& o) { j = Json{{"drives", o.Drives}, {"deep", o.Deep}}; }

// Every method counts its calls, so a refused call can be shown not to reach it.
struct Svc {
  std::atomic<int> calls{0};
  std::string Echo(std::string s) { return ++calls, s; }
  // The differing widths matter: 4294967296 is refused for a but would fit b. 9007199254740993 is
  // above 2^53, so the sum 9007199254740990 comes out right only if b never passes through a
  // double.
  int64_t Add(int a, int64_t b) { return ++calls, a + b; }
  double Half(double x) { return ++calls, x / 2; }
  bool Not(bool b) { return ++calls, !b; }
  void Touch() { ++calls; }
  // The bridge strips const and the reference from the parameter type, so it converts and holds a
  // plain std::string for the length of the call.
  base::Result<int> Parse(const std::string& s) {
    ++calls;
    if (s.empty() || s.find_first_not_of("0123456789") != std::string::npos) return base::fail("not a number: " + s);
    return std::stoi(s);
  }
  base::Status Check(bool ok) {
    ++calls;
    if (!ok) return base::fail(base::wrap("check", base::Error("disk on fire")));
    return {};
  }
  size_t Count(std::vector<std::string> v) { return ++calls, v.size(); }
  std::vector<int> Empty() { return ++calls, std::vector<int>{}; }
  // Being const, this goes through the binder's second method() overload.
  Options Flip(Options o) const {
    o.Deep = !o.Deep;
    return o;
  }
  int Throws() { throw std::runtime_error("boom"); }
};

// Returning the bridge by value is fine because its handlers capture &svc, not the bridge itself.
Bridge makeBridge(Svc& svc) {
  Bridge b;
  b.bind("scanner", &svc)
      .method("Echo", &Svc::Echo)
      .method("Add", &Svc::Add)
      .method("Half", &Svc::Half)
      .method("Not", &Svc::Not)
      .method("Touch", &Svc::Touch)
      .method("Parse", &Svc::Parse)
      .method("Check", &Svc::Check)
      .method("Count", &Svc::Count)
      .method("Empty", &Svc::Empty)
      .method("Flip", &Svc::Flip)
      .method("Throws", &Svc::Throws);
  // The same object under a second name exposes just what is bound there, so cleaner.Add is
  // unknown although Svc has Add.
  b.bind("cleaner", &svc).method("Echo", &Svc::Echo);
  return b;
}

TEST(Bridge, ConvertsArgumentsAndResults) {
  struct Case {
    const char* service;
    const char* method;
    const char* args;
    const char* result;  // JSON the call answers, or null for an error
    const char* error;   // text the error contains
    bool reaches;        // whether the method runs
  };
  const Case cases[] = {
      {"scanner", "Echo", R"(["héllo"])", R"("héllo")", nullptr, true},
      {"scanner", "Add", R"([2, 40])", "42", nullptr, true},
      {"scanner", "Add", R"([2, 4.0])", "6", nullptr, true},  // a whole number written as float
      {"scanner", "Add", R"([-3, 9007199254740993])", "9007199254740990", nullptr, true},
      {"scanner", "Half", R"([3])", "1.5", nullptr, true},
      {"scanner", "Not", R"([false])", "true", nullptr, true},
      {"scanner", "Touch", R"([])", "null", nullptr, true},
      {"scanner", "Parse", R"(["17"])", "17", nullptr, true},
      {"scanner", "Parse", R"(["x7"])", nullptr, "not a number: x7", true},
      {"scanner", "Check", R"([true])", "null", nullptr, true},
      {"scanner", "Check", R"([false])", nullptr, "check: disk on fire", true},
      {"scanner", "Count", R"([["a", "b", "c"]])", "3", nullptr, true},
      {"scanner", "Count", R"([null])", "0", nullptr, true},  // an empty list travels as null
      {"scanner", "Empty", R"([])", "null", nullptr, true},
      {"scanner", "Flip", R"([{"drives": ["C:"], "deep": false}])", R"({"deep":true,"drives":["C:"]})", nullptr, true},
      {"scanner", "Throws", R"([])", nullptr, "scanner.Throws: internal error: boom", true},
      {"cleaner", "Echo", R"(["x"])", R"("x")", nullptr, true},
      // refused before the method
      {"nosuch", "Echo", R"(["x"])", nullptr, "unknown service \"nosuch\"", false},
      {"scanner", "echo", R"(["x"])", nullptr, "unknown method \"scanner.echo\"", false},
      {"cleaner", "Add", R"([1, 2])", nullptr, "unknown method \"cleaner.Add\"", false},
      {"scanner", "Echo", R"([])", nullptr, "scanner.Echo: expected 1 argument, got 0", false},
      {"scanner", "Add", R"([1, 2, 3])", nullptr, "scanner.Add: expected 2 arguments, got 3", false},
      {"scanner", "Touch", R"([1])", nullptr, "expected 0 arguments, got 1", false},
      {"scanner", "Echo", R"({"s": "x"})", nullptr, "arguments must be an array, got object", false},
      {"scanner", "Echo", R"([5])", nullptr, "scanner.Echo: argument 1: expected a string, got number", false},
      {"scanner", "Add", R"([1, "2"])", nullptr, "argument 2: expected an integer, got string", false},
      {"scanner", "Add", R"([1.5, 2])", nullptr, "argument 1: expected an integer, got 1.5", false},
      {"scanner", "Add", R"([4294967296, 2])", nullptr, "argument 1: number out of range", false},
      {"scanner", "Add", R"([null, 2])", nullptr, "argument 1: expected an integer, got null", false},
      {"scanner", "Half", R"(["1"])", nullptr, "expected a number, got string", false},
      {"scanner", "Not", R"([0])", nullptr, "expected a boolean, got number", false},
      {"scanner", "Count", R"([["a", 2]])", nullptr, "argument 1: element 2: expected a string, got number", false},
      {"scanner", "Count", R"(["a"])", nullptr, "expected an array, got string", false},
      {"scanner", "Flip", R"([["C:"]])", nullptr, "expected an object, got array", false},
      {"scanner", "Flip", R"([{"drives": ["C:"]}])", nullptr, "argument 1: invalid object", false},
      {"scanner", "Flip", R"([{"drives": "C:", "deep": true}])", nullptr, "argument 1: invalid object", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.service) + "." + c.method + " " + c.args);
    // A fresh service per row starts the counter at zero, so one row's call cannot hide another's.
    Svc svc;
    Bridge b = makeBridge(svc);
    auto r = b.call(c.service, c.method, Json::parse(c.args));
    if (c.result) {
      ASSERT_TRUE(r.has_value()) << r.error().text();
      // Comparing parsed values keeps key order and spacing out of the result.
      EXPECT_EQ(*r, Json::parse(c.result));
    } else {
      ASSERT_FALSE(r.has_value()) << r->dump();
      EXPECT_NE(r.error().text().find(c.error), std::string::npos) << r.error().text();
    }
    // Flip is const and Throws leaves by its exception, so neither touches the counter.
    if (std::string(c.method) != "Flip" && std::string(c.method) != "Throws") {
      EXPECT_EQ(svc.calls.load(), c.reaches ? 1 : 0);
    }
  }
}

TEST(Bridge, ListsServicesAndMethodsInBindOrder) {
  Svc svc;
  Bridge b = makeBridge(svc);
  EXPECT_EQ(b.services(), (std::vector<std::string>{"scanner", "cleaner"}));
  auto m = b.methods("scanner");
  // Stops the test on a wrong size, since front() and back() need a non-empty list.
  ASSERT_EQ(m.size(), 11u);
  EXPECT_EQ(m.front(), "Echo");
  EXPECT_EQ(m.back(), "Throws");
  EXPECT_TRUE(b.methods("nosuch").empty());
}

// Calls run at the same time: each caller waits inside the method until all have arrived, which
// only finishes if the bridge never serialises them.
struct Gate {
  std::mutex mu;  // guards inside
  std::condition_variable cv;
  int inside = 0;
  bool Meet(int n) {
    std::unique_lock lock(mu);
    ++inside;
    cv.notify_all();
    // Waiting releases mu, so the other callers can enter. inside never goes down, so a late waker
    // still sees n; on timeout the answer is false.
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return inside >= n; });
  }
};

// Were calls run one after another, the first three would time out with inside at 1, 2 and 3, and
// only the fourth would return true, leaving met at 1 instead of 4.
TEST(Bridge, CallsRunConcurrently) {
  Gate gate;
  Bridge b;
  b.bind("scanner", &gate).method("Meet", &Gate::Meet);
  constexpr int kCallers = 4;
  std::vector<std::jthread> threads;
  std::atomic<int> met{0};
  for (int i = 0; i < kCallers; ++i)
    threads.emplace_back([&] {
      auto r = b.call("scanner", "Meet", Json::array({kCallers}));
      if (r && *r == Json(true)) ++met;
    });
  // Destroying a jthread joins it, so met is final when it is read below.
  threads.clear();
  EXPECT_EQ(met.load(), kCallers);
}

}  // namespace
}  // namespace kelvaro::shell
