// Repeats one slow call while a screen is shown: the next call starts a pause after the previous
// one answered, so two are never under way at once, however often the screen is left and shown.

type Timers = {
  set: (fn: () => void, ms: number) => unknown;
  clear: (handle: unknown) => void;
};

const windowTimers: Timers = {
  set: (fn, ms) => setTimeout(fn, ms),
  clear: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
};

export class Repeater {
  private started = false;
  private inFlight = false;
  private timer: unknown = undefined;

  /** `run` settles when its call has answered; its own errors are its own to show. */
  constructor(
    private readonly run: () => Promise<unknown>,
    private readonly pauseMs: number,
    private readonly timers: Timers = windowTimers,
  ) {}

  /** Calls at once unless a call is still under way (its answer then schedules the next). */
  start(): void {
    if (this.started) return;
    this.started = true;
    if (!this.inFlight) this.tick();
  }

  /** No new call starts; one under way is left to answer. */
  stop(): void {
    this.started = false;
    if (this.timer !== undefined) {
      this.timers.clear(this.timer);
      this.timer = undefined;
    }
  }

  get busy(): boolean {
    return this.inFlight;
  }

  private tick(): void {
    this.timer = undefined;
    if (!this.started || this.inFlight) return;
    this.inFlight = true;
    let p: Promise<unknown>;
    try {
      p = Promise.resolve(this.run());
    } catch (e) {
      p = Promise.reject(e);
    }
    p.catch(() => undefined).finally(() => {
      this.inFlight = false;
      if (this.started && this.timer === undefined) this.timer = this.timers.set(() => this.tick(), this.pauseMs);
    });
  }
}
