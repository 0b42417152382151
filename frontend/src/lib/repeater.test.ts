import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { Repeater, type Next } from "./repeater";

// A call that answers only when the test says so, counting how many are under way at once.
function slowCall() {
  const pending: Array<(fail?: boolean) => void> = [];
  const state = { started: 0, running: 0, most: 0 };
  const run = () =>
    new Promise<void>((resolve, reject) => {
      state.started++;
      state.running++;
      state.most = Math.max(state.most, state.running);
      pending.push((fail) => {
        state.running--;
        if (fail) reject(new Error("call failed"));
        else resolve();
      });
    });
  const answer = async (fail = false) => {
    pending.shift()!(fail);
    await vi.advanceTimersByTimeAsync(0);
  };
  return { run, answer, state, pending };
}

describe("Repeater", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("calls at once, then a pause after each answer", async () => {
    const c = slowCall();
    const r = new Repeater(c.run, 2000);
    r.start();
    expect(c.state.started).toBe(1);
    await vi.advanceTimersByTimeAsync(10000);
    expect(c.state.started).toBe(1); // still waiting for the first answer
    await c.answer();
    await vi.advanceTimersByTimeAsync(1999);
    expect(c.state.started).toBe(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(c.state.started).toBe(2);
    // A failed call does not end the repetition.
    await c.answer(true);
    await vi.advanceTimersByTimeAsync(2000);
    expect(c.state.started).toBe(3);
    r.stop();
  });

  it("never has two calls under way when the screen is left and shown again", async () => {
    const c = slowCall();
    const r = new Repeater(c.run, 2000);
    r.start();
    // Left and shown again while the first call runs, twice.
    r.stop();
    r.start();
    r.stop();
    r.start();
    expect(c.state.started).toBe(1);
    await c.answer();
    await vi.advanceTimersByTimeAsync(2000);
    expect(c.state.started).toBe(2);
    expect(c.state.most).toBe(1);
    r.stop();
    await c.answer();
    await vi.advanceTimersByTimeAsync(60000);
    expect(c.state.started).toBe(2); // stopped: no call after the last answer
    expect(r.busy).toBe(false);
  });

  it("shown again after the answer, it calls at once; a pending pause is dropped", async () => {
    const c = slowCall();
    const r = new Repeater(c.run, 2000);
    r.start();
    await c.answer();
    r.stop(); // during the pause
    await vi.advanceTimersByTimeAsync(5000);
    expect(c.state.started).toBe(1);
    r.start();
    expect(c.state.started).toBe(2);
    r.start(); // a second start changes nothing
    expect(c.state.started).toBe(2);
    await c.answer();
    await vi.advanceTimersByTimeAsync(2000);
    expect(c.state.started).toBe(3);
    expect(c.state.most).toBe(1);
    r.stop();
  });

  it("a call ends the repetition, or asks for a longer pause this once", async () => {
    const c = slowCall();
    const next: Next[] = [{ pauseMs: 5000 }, undefined, "stop"];
    const r = new Repeater(async () => {
      await c.run();
      return next.shift();
    }, 400);
    r.start();
    await c.answer(); // backs off
    await vi.advanceTimersByTimeAsync(4999);
    expect(c.state.started).toBe(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(c.state.started).toBe(2);
    await c.answer(); // the usual pause again
    await vi.advanceTimersByTimeAsync(400);
    expect(c.state.started).toBe(3);
    await c.answer(); // "stop"
    await vi.advanceTimersByTimeAsync(60000);
    expect(c.state.started).toBe(3);
    r.start(); // a new run of polls starts at once
    expect(c.state.started).toBe(4);
    r.stop();
  });

  it("stop settles only once the call under way has answered", async () => {
    const c = slowCall();
    const r = new Repeater(c.run, 250);
    r.start();
    let stopped = false;
    const done = r.stop().then(() => {
      stopped = true;
    });
    await vi.advanceTimersByTimeAsync(1000);
    expect(stopped).toBe(false); // a last read now would run beside the poll
    await c.answer();
    await done;
    expect(stopped).toBe(true);
    expect(r.busy).toBe(false);
    await r.stop(); // nothing under way: settles at once
    expect(c.state.started).toBe(1);
  });
});
