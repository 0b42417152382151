/*
 * Checks PageLife with a table of timelines, each played against a fresh object that has one
 * window open at time zero. Steps run in order on a made-up clock, so a minute of waiting costs no
 * real time. Some steps feed in events and move the deadline, while the others only query it and
 * can be placed freely between events.
 */
#include "backend/shell/page_life.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelvaro::shell {
namespace {

using namespace std::chrono_literals;

// Timelines of one window, in seconds from its opening, with a grace of 10 s and a start-up
// allowance of 60 s: each step either reports what happened or asks whether the program ends.
TEST(PageLife, EndsWhenNoPageHasBeenConnectedForTheGracePeriod) {
  struct Step {
    double at;
    // The first four report events to PageLife; the last four are expectations on over() and
    // windowPending().
    enum { Pages, Activity, WindowEnded, NewWindow, Over, NotOver, Pending, NotPending } what;
    // Read only by Pages steps; zero there means that no page is connected.
    int pages = 0;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  // Expected times follow from how the deadline moves. A page seen at 20 sets it to 30, and the
  // report of no pages at 20.2 leaves it there. A window process ending at 1 cuts it from 60 to
  // 11, then activity at 6 and 9 moves it to 16 and 19. An end at 55 would give 65, so the earlier
  // 60 holds. A new window at 13 gives 73. The deadline itself already counts as over, hence the
  // pairs such as 59.9 and 60.
  const Case cases[] = {
      {"a slow browser has a minute to show the page",
       {{0, Step::NotOver},
        {0, Step::Pending},
        {59.9, Step::NotOver},
        {59.9, Step::Pending},
        {60, Step::Over},
        {60, Step::NotPending}}},
      {"the page lives on after the browser process handed it over and ended",
       {{0.2, Step::WindowEnded},
        {3, Step::Pages, 1},
        {30, Step::Pages, 1},
        {600, Step::Pages, 1},
        {600, Step::NotOver}}},
      {"the page closes: the grace period counts from its last sight",
       {{3, Step::Pages, 1}, {20, Step::Pages, 1}, {20.2, Step::Pages, 0}, {29.9, Step::NotOver}, {30, Step::Over}}},
      {"a reload within the grace period keeps the program",
       {{3, Step::Pages, 1}, {20, Step::Pages, 0}, {25, Step::Pages, 1}, {40, Step::Pages, 1}, {40, Step::NotOver}}},
      {"the window's process ended without showing a page: ten seconds, not sixty",
       {{1, Step::WindowEnded}, {1, Step::NotPending}, {10.9, Step::NotOver}, {11, Step::Over}}},
      {"a page still loading after its window's process ended counts as seen",
       {{1, Step::WindowEnded},
        {6, Step::Activity},
        {9, Step::Activity},
        {15, Step::NotOver},
        {18.9, Step::NotOver},
        {19, Step::Over}}},
      {"the window's process ended late in its start-up: its start-up allowance still holds",
       {{55, Step::WindowEnded}, {59.9, Step::NotOver}, {60, Step::Over}}},
      {"the window's process ends while its page lives: only the page counts",
       {{3, Step::Pages, 1}, {5, Step::WindowEnded}, {100, Step::Pages, 1}, {100, Step::NotOver}}},
      {"a second start's new window gets its own start-up allowance",
       {{3, Step::Pages, 1},
        {3, Step::NotPending},
        {4, Step::Pages, 0},
        {4, Step::NotPending},
        {13, Step::NewWindow},
        {14, Step::NotOver},
        {14, Step::Pending},
        {72.9, Step::NotOver},
        {73, Step::Over}}},
      {"an earlier window's process ending does not cut a new window's allowance",
       {{13, Step::NewWindow}, {14, Step::WindowEnded}, {14, Step::Pending}, {30, Step::NotOver}, {73, Step::Over}}},
      {"a connected page is never over, however long", {{1, Step::Pages, 2}, {10000, Step::NotOver}}},
  };
  for (const Case& c : cases) {
    // Names the timeline in a failure message, since the checks below are shared by all of them.
    SCOPED_TRACE(c.name);
    // An arbitrary origin is enough, because PageLife only compares and shifts the times it is
    // given.
    const PageLife::Clock::time_point t0{};
    auto at = [&](double s) {
      // Fractional seconds such as 59.9 do not convert implicitly to the clock's duration, so the
      // cast is explicit.
      return t0 + std::chrono::duration_cast<PageLife::Clock::duration>(std::chrono::duration<double>(s));
    };
    PageLife life(t0, 10s, 60s);
    // Kept so that a later WindowEnded step can name this window. After a NewWindow step the
    // number is out of date, and windowEnded() must ignore it: in the timeline with an end at 14,
    // the deadline stays at 73 instead of dropping to 24.
    const int first = life.windowOpened(t0);
    for (const Step& s : c.steps) {
      switch (s.what) {
        case Step::Pages: life.observe(at(s.at), s.pages); break;
        case Step::Activity: life.activity(at(s.at)); break;
        // Always the first window's process: the one the program started at first.
        case Step::WindowEnded: life.windowEnded(at(s.at), first); break;
        case Step::NewWindow: life.windowOpened(at(s.at)); break;
        case Step::Over: EXPECT_TRUE(life.over(at(s.at))) << "at " << s.at; break;
        case Step::NotOver: EXPECT_FALSE(life.over(at(s.at))) << "at " << s.at; break;
        case Step::Pending: EXPECT_TRUE(life.windowPending(at(s.at))) << "at " << s.at; break;
        case Step::NotPending: EXPECT_FALSE(life.windowPending(at(s.at))) << "at " << s.at; break;
      }
    }
  }
}

}  // namespace
}  // namespace kelvaro::shell
