import { describe, expect, it } from "vitest";
import { compareVersions, isNewerRelease } from "./update";

describe("compareVersions", () => {
  it.each([
    ["2.5.0", "2.5.0", 0],
    ["2.5", "2.5.0", 0],
    ["v2.6.0", "2.5.9", 1],
    ["2.10.0", "2.9.1", 1],
    ["2.5.0", "2.5.1", -1],
    ["2.5.0.1", "2.5.0", 1],
    ["2.5.0-beta", "2.5.0", -1],
    ["2.6.0-beta", "2.5.0", 1],
    ["3.0.0-beta", "3.0.0-alpha", 1],
    ["3.0.0-beta.2", "3.0.0-beta.10", -1],
    ["3.0.0-1", "3.0.0-alpha", -1],
    ["3.0.0-beta", "3.0.0-beta.1", -1],
    ["garbage", "2.5.0", null],
    ["2.5.x", "2.5.0", null],
    ["2.5.0+build", "2.5.0", null],
    ["2.5.0.0.1", "2.5.0", null],
    ["2.70000.0", "2.5.0", null],
    ["", "2.5.0", null],
  ])("%s vs %s", (a, b, want) => {
    const got = compareVersions(a, b);
    expect(got === null ? null : Math.sign(got)).toBe(want);
  });
});

describe("isNewerRelease", () => {
  it.each([
    ["2.6.0", true],
    ["v2.5.1", true],
    ["2.5.0.1", true],
    ["2.5.0", false],
    ["2.4.9", false],
    ["2.5.0-beta", false],
    ["2.6.0-beta", false],
    ["garbage", false],
    ["2.5.x", false],
    ["2.5.0+build", false],
    ["2.6.0+build", false],
  ])("%s over 2.5.0: %s", (offered, want) => {
    expect(isNewerRelease(offered, "2.5.0")).toBe(want);
  });
});
