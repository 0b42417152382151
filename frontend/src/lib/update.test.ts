import { describe, expect, it } from "vitest";
import { compareVersions } from "./update";

describe("compareVersions", () => {
  it.each([
    ["2.5.0", "2.5.0", 0],
    ["2.5", "2.5.0", 0],
    ["v2.6.0", "2.5.9", 1],
    ["2.10.0", "2.9.1", 1],
    ["2.5.0", "2.5.1", -1],
    ["3.0.0-beta", "3.0.0-alpha", 1],
  ])("%s vs %s", (a, b, want) => {
    expect(Math.sign(compareVersions(a, b))).toBe(want);
  });
});
