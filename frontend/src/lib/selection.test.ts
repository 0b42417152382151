import { describe, expect, it } from "vitest";
import { pageCount, Selection } from "./selection";

const a = { path: "C:\\t\\a.tmp", size: 100 };
const b = { path: "C:\\t\\b.tmp", size: 250 };
const c = { path: "C:\\t\\c.log", size: 4000 };

describe("Selection", () => {
  it("counts files and bytes through toggles, pages and removals", () => {
    let s = Selection.empty().toggle(a);
    expect([s.count, s.bytes]).toEqual([1, 100]);
    s = s.set([a, b, c], true); // a is not counted twice
    expect([s.count, s.bytes]).toEqual([3, 4350]);
    s = s.toggle(b);
    expect([s.count, s.bytes, s.has(b.path)]).toEqual([2, 4100, false]);
    s = s.without([c.path, "C:\\never\\picked"]);
    expect([s.count, s.bytes, s.paths()]).toEqual([1, 100, [a.path]]);
    s = s.set([a, b], false);
    expect([s.count, s.bytes]).toEqual([0, 0]);
  });

  it("never changes the value it came from", () => {
    const s0 = Selection.empty();
    const s1 = s0.set([a, b], true);
    s1.toggle(a);
    expect([s0.count, s1.count, s1.bytes]).toEqual([0, 2, 350]);
    expect(s1.set([a], true)).toBe(s1); // no change, same value
  });

  it("tells how much of a page is picked", () => {
    const s = Selection.empty().set([a, b], true);
    expect(s.stateOf([a, b])).toBe("all");
    expect(s.stateOf([a, c])).toBe("some");
    expect(s.stateOf([c])).toBe("none");
    expect(s.stateOf([])).toBe("none");
  });
});

describe("pageCount", () => {
  it.each([
    [0, 50, 1],
    [50, 50, 1],
    [51, 50, 2],
    [7, 0, 1],
  ])("%d rows at %d a page: %d pages", (total, size, want) => expect(pageCount(total, size)).toBe(want));
});
