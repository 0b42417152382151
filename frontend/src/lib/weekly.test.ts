import { describe, expect, it } from "vitest";
import type { CleanupTask } from "./types";
import { lastRunText, scheduleText } from "./weekly";

const base = { enabled: true, day: 3, hour: 4, categories: ["temp"], useRecycleBin: true };

describe("weekly cleanup texts", () => {
  it.each([
    [base, "每周三 04:00"],
    [{ ...base, day: 0, hour: 23 }, "每周日 23:00"],
    [{ ...base, enabled: false }, "未开启"],
  ])("%j → %s", (w, text) => {
    expect(scheduleText(w)).toBe(text);
  });

  it("tells the last scheduled run with its result", () => {
    expect(lastRunText(null)).toBe("尚未运行");
    const task: CleanupTask = {
      id: "t",
      taskType: "junk_recycle",
      startedAt: "2026-12-16T03:00:05",
      completedAt: "2026-12-16T03:00:09",
      filesScanned: 0,
      filesCleaned: 1234,
      spaceFreedBytes: 3 * 1024 * 1024,
      durationSeconds: 4,
      status: "completed",
      errorMessage: "",
      source: "scheduled",
    };
    expect(lastRunText(task)).toBe("2026-12-16 03:00:05 · 已完成 · 清理 1,234 个文件，释放 3.0 MB");
    expect(lastRunText({ ...task, status: "interrupted", errorMessage: "2 个错误" })).toBe(
      "2026-12-16 03:00:05 · 已中断 · 清理 1,234 个文件，释放 3.0 MB；2 个错误",
    );
  });
});
