// Repeats one slow call: the next call starts a pause after the previous one answered, so two are
// never under way at once, however often the repetition is stopped and started again. Every poll
// of the page runs through one of these (useRepeater for a screen).

import { useEffect, useState } from "react";

type Timers = {
  set: (fn: () => void, ms: number) => unknown;
  clear: (handle: unknown) => void;
};

const windowTimers: Timers = {
  set: (fn, ms) => setTimeout(fn, ms),
  clear: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
};

/** What a call tells the repeater when it settles: nothing to go on after the usual pause,
 * `{ pauseMs }` for another pause this once (a back-off), or "stop" when there is nothing more to
 * follow. A call that rejects goes on after the usual pause. */
export type Next = void | "stop" | { pauseMs: number };

export class Repeater {
  private started = false;
  private inFlight: Promise<void> | null = null;
  private timer: unknown = undefined;

  /** `run` settles when its call has answered; its own errors are its own to show. */
  constructor(
    private run: () => Promise<Next> | Next,
    private readonly pauseMs: number,
    private readonly timers: Timers = windowTimers,
  ) {}

  /** The call that the next turn makes (a screen's latest rendering of it). */
  follow(run: () => Promise<Next> | Next): void {
    this.run = run;
  }

  /** Calls at once unless a call is still under way (its answer then schedules the next). */
  start(): void {
    if (this.started) return;
    this.started = true;
    if (!this.inFlight) this.tick();
  }

  /** No new call starts; a call under way is left to answer, and the promise settles once it
   * has, so that what follows cannot cross it. */
  stop(): Promise<void> {
    this.started = false;
    this.clearTimer();
    return this.inFlight ?? Promise.resolve();
  }

  get busy(): boolean {
    return this.inFlight !== null;
  }

  private clearTimer(): void {
    if (this.timer !== undefined) {
      this.timers.clear(this.timer);
      this.timer = undefined;
    }
  }

  private tick(): void {
    this.timer = undefined;
    if (!this.started || this.inFlight) return;
    let p: Promise<Next>;
    try {
      p = Promise.resolve(this.run());
    } catch (e) {
      p = Promise.reject(e);
    }
    this.inFlight = p.then(
      (next) => this.settled(next),
      () => this.settled(undefined),
    );
  }

  private settled(next: Next): void {
    this.inFlight = null;
    if (next === "stop") this.started = false;
    if (!this.started || this.timer !== undefined) return;
    const pause = typeof next === "object" && next !== null ? next.pauseMs : this.pauseMs;
    this.timer = this.timers.set(() => this.tick(), pause);
  }
}

/** A screen's one repeater of `run` (the latest one rendered), stopped when the screen goes. The
 * same repeater serves the screen's whole life, so a call under way is never joined by a second
 * one, whatever starts and stops it. */
export function useRepeater(run: () => Promise<Next>, pauseMs: number): Repeater {
  const [repeater] = useState(() => new Repeater(run, pauseMs));
  useEffect(() => repeater.follow(run));
  useEffect(() => () => void repeater.stop(), [repeater]);
  return repeater;
}
