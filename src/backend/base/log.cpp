/*
 * Turns each message into one complete line, then hands it to the sink or to stderr under a single
 * mutex.
 */
#include "backend/base/log.h"

#include <cstdio>
#include <ctime>
#include <mutex>

#include "backend/base/timefmt.h"

namespace kelvaro::base {
namespace {

std::mutex gMu;  // guards gSink and serialises writes to stderr
std::function<void(std::string_view)> gSink;

void emit(std::string_view tag, std::string_view message) {
  // The time is taken before the lock, so lines from different threads can appear slightly out of
  // time order.
  std::string line = formatLogTime(unixNow());
  line.push_back(' ');
  line.append(tag).append(message);
  std::lock_guard lock(gMu);
  if (gSink) {
    // The sink runs with gMu held, so it must not log or call setLogSink: the mutex is not
    // recursive.
    gSink(line);
    return;
  }
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

void logLine(std::string_view message) { emit({}, message); }

void logf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string s = vstrf(fmt, ap);
  va_end(ap);
  emit({}, s);
}

void TaggedLog::line(std::string_view message) const { emit(tag_, message); }

void TaggedLog::f(const char* fmt, ...) const {
  va_list ap;
  va_start(ap, fmt);
  std::string s = vstrf(fmt, ap);
  va_end(ap);
  emit(tag_, s);
}

void setLogSink(std::function<void(std::string_view)> sink) {
  std::lock_guard lock(gMu);
  // Once this returns, no thread is still inside the previous sink.
  gSink = std::move(sink);
}

}  // namespace kelvaro::base
