import { describe, expect, it } from "vitest";
import { layoutTreemap, shareText } from "./treemap";
import type { DirEntry } from "./types";

const entry = (name: string, size: number): DirEntry => ({
  path: `C:\\${name}`,
  name,
  size,
  fileCount: 1,
  isDir: true,
  hasChild: false,
});

describe("layoutTreemap", () => {
  it("gives each sized entry an area in proportion to its bytes, inside the box", () => {
    const tiles = layoutTreemap([entry("a", 600), entry("b", 300), entry("c", 100), entry("empty", 0)], 400, 300);
    expect(tiles.map((t) => t.entry.name).sort()).toEqual(["a", "b", "c"]);
    for (const t of tiles) {
      expect(t.x).toBeGreaterThanOrEqual(0);
      expect(t.y).toBeGreaterThanOrEqual(0);
      expect(t.x + t.width).toBeLessThanOrEqual(400);
      expect(t.y + t.height).toBeLessThanOrEqual(300);
    }
    const area = (n: string) => {
      const t = tiles.find((x) => x.entry.name === n)!;
      return t.width * t.height;
    };
    expect(area("a") / area("c")).toBeGreaterThan(4);
    expect(area("a") / area("c")).toBeLessThan(8);
  });

  it("has nothing to lay out for an empty level or box", () => {
    expect(layoutTreemap([], 400, 300)).toEqual([]);
    expect(layoutTreemap([entry("z", 0)], 400, 300)).toEqual([]);
    expect(layoutTreemap([entry("a", 5)], 0, 300)).toEqual([]);
  });
});

describe("shareText", () => {
  it.each([
    [1, 3, "33.3%"],
    [5, 5, "100.0%"],
    [5, 0, "0.0%"],
  ])("%d of %d is %s", (part, whole, want) => expect(shareText(part, whole)).toBe(want));
});
