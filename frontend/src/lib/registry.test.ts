import { describe, expect, it } from "vitest";
import { chosenCount, groupIssues, severityOf } from "./registry";
import type { RegIssue } from "./types";

const issue = (id: string, path = "HKCU\\X"): RegIssue => ({
  id,
  path,
  key: id,
  value: "",
  issue: "x",
  severity: "safe",
  sizeBytes: 1,
});

describe("groupIssues", () => {
  it("groups by list in scan order, keeping each list's own order", () => {
    const groups = groupIssues([
      issue("shareddll_C:_a.dll", "HKLM\\S"),
      issue("runmru_b", "HKCU\\R"),
      issue("recentdocs_1", "HKCU\\D"),
      issue("runmru_a", "HKCU\\R"),
      issue("mystery_x", "HKCU\\M"),
    ]);
    expect(groups.map((g) => [g.id, g.path, g.issues.map((i) => i.id)])).toEqual([
      ["recentdocs", "HKCU\\D", ["recentdocs_1"]],
      ["runmru", "HKCU\\R", ["runmru_b", "runmru_a"]],
      ["shareddll", "HKLM\\S", ["shareddll_C:_a.dll"]],
      ["other", "HKCU\\M", ["mystery_x"]],
    ]);
  });

  it("gives no groups for no issues", () => {
    expect(groupIssues([])).toEqual([]);
    expect(groupIssues(null)).toEqual([]);
  });
});

describe("chosenCount and severityOf", () => {
  it("counts every issue behind a chosen id", () => {
    const list = [issue("muicache_C:_a_b"), issue("muicache_C:_a_b"), issue("runmru_a")];
    expect(chosenCount(list, new Set(["muicache_C:_a_b", "gone"]))).toBe(2);
    expect(chosenCount(null, new Set(["x"]))).toBe(0);
  });

  it("names known severities and shows unknown ones as sent", () => {
    expect(severityOf("medium").text).toBe("中风险");
    expect(severityOf("odd")).toEqual({ text: "odd", color: "informative" });
  });
});
