// When the program's window has gone. The program's life follows its page, not the browser
// process it started: that process may hand the page to a browser already running and end at
// once, and a default browser's tab closes without any process ending. So the program ends when
// no page has been connected (no liveness channel open) for a grace period.
//
// A window just opened gets longer to show its page, since a browser may take a while to start
// (a first start makes its profile); when the window's own process ends before its page came, the
// ordinary grace period counts from that moment instead.
//
// Plain state with no clock of its own: the caller feeds it the time and the count of connected
// pages. Not thread-safe; the caller serialises.
#pragma once

#include <algorithm>
#include <chrono>

namespace kelvaro::shell {

// Ten seconds: a reload, or a browser handing the page over to one already running, reconnects
// within a second or two (a few on a loaded machine or under Wine), and a page that is gone is
// seen within a quarter of a second; yet a program with administrator rights, which holds the
// single-instance guard, does not linger long after its window closed (a second start in that
// time hands over to it and gets a new window).
inline constexpr std::chrono::seconds kPageGrace{10};
// For a new window to show its page: a browser's first start, with a fresh profile, on a slow
// machine.
inline constexpr std::chrono::seconds kWindowStartup{60};

class PageLife {
 public:
  using Clock = std::chrono::steady_clock;

  PageLife(Clock::time_point now, Clock::duration grace = kPageGrace, Clock::duration startup = kWindowStartup)
      : grace_(grace), startup_(startup), deadline_(now + startup) {}

  // A window was opened (again): it gets the start-up allowance. Answers its number, for
  // windowEnded.
  int windowOpened(Clock::time_point now) {
    waiting_ = true;
    ended_ = false;
    deadline_ = std::max(deadline_, now + startup_);
    return ++window_;
  }

  // The process of window `n` has ended. If its page has not come yet, it is not coming from
  // there: the grace period counts from now. Once a page has come, only pages count.
  void windowEnded(Clock::time_point now, int n) {
    if (n != window_) return;
    ended_ = true;
    if (waiting_) deadline_ = std::min(deadline_, now + grace_);
  }

  // A request from a page that is loading, at that time.
  void activity(Clock::time_point at) { deadline_ = std::max(deadline_, at + grace_); }

  void observe(Clock::time_point now, int pages) {
    pages_ = pages;
    if (pages > 0) {
      waiting_ = false;
      deadline_ = now + grace_;
    }
  }

  // True when no page is connected and the time allowed for one has passed.
  bool over(Clock::time_point now) const { return pages_ == 0 && now >= deadline_; }

  // True while the last window opened is still starting: its process runs, its page has not come
  // and may yet. Another window now would only race it.
  bool windowPending(Clock::time_point now) const { return waiting_ && !ended_ && window_ > 0 && now < deadline_; }

 private:
  Clock::duration grace_;
  Clock::duration startup_;
  Clock::time_point deadline_;
  bool waiting_ = true;  // no page since the last window opened
  bool ended_ = false;   // the last window's process has ended
  int pages_ = 0;
  int window_ = 0;
};

}  // namespace kelvaro::shell
