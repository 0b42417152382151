import { describe, expect, it } from "vitest";
import { hasDuration, taskSource, taskStatus } from "./taskStatus";

describe("taskStatus", () => {
  it.each([
    ["completed", "已完成", "success", true],
    ["running", "进行中", "warning", false],
    ["interrupted", "已中断", "danger", false],
    ["paused", "paused", "warning", false], // a text this page does not know is shown as it is
  ])("%s → %s", (status, text, color, duration) => {
    expect(taskStatus(status)).toMatchObject({ text, color });
    expect(hasDuration(status)).toBe(duration);
  });

  it("explains an interrupted task", () => {
    expect(taskStatus("interrupted").hint).toContain("中途退出");
    expect(taskStatus("completed").hint).toBeUndefined();
  });
});

describe("taskSource", () => {
  it.each([
    [undefined, "页面"], // a backend that keeps no source
    ["", "页面"],
    ["cli", "命令行"],
    ["scheduled", "计划任务"],
    ["other", "other"],
  ])("%s → %s", (source, text) => {
    expect(taskSource(source)).toBe(text);
  });
});
