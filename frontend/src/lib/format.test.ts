import { describe, expect, it } from "vitest";
import {
  folderOf,
  formatBytes,
  formatCount,
  formatDuration,
  formatMonth,
  formatPercent,
  formatScanTime,
  formatTime,
  formatUptime,
} from "./format";

describe("formatBytes", () => {
  it.each([
    [0, "0 B"],
    [1023, "1023 B"],
    [1024, "1.0 KB"],
    [1536, "1.5 KB"],
    [1048575, "1.0 MB"], // 1023.999 KB carries into MB
    [5 * 1024 * 1024, "5.0 MB"],
    [1.25 * 1024 ** 3, "1.3 GB"],
    [3 * 1024 ** 4, "3.0 TB"],
    [2048 * 1024 ** 4, "2048.0 TB"],
    [-1536, "-1.5 KB"],
    [NaN, "—"],
  ])("%d → %s", (n, want) => {
    expect(formatBytes(n)).toBe(want);
  });
});

describe("formatCount", () => {
  it.each([
    [0, "0"],
    [999, "999"],
    [1000, "1,000"],
    [1234567, "1,234,567"],
    [-12345, "-12,345"],
  ])("%d → %s", (n, want) => expect(formatCount(n)).toBe(want));
});

describe("formatTime", () => {
  it("shows an RFC 3339 instant in local time", () => {
    const d = new Date(2026, 11, 14, 22, 51, 2);
    const offset = -d.getTimezoneOffset();
    const sign = offset >= 0 ? "+" : "-";
    const hh = String(Math.floor(Math.abs(offset) / 60)).padStart(2, "0");
    const mm = String(Math.abs(offset) % 60).padStart(2, "0");
    expect(formatTime(`2026-12-14T22:51:02${sign}${hh}:${mm}`)).toBe("2026-12-14 22:51:02");
  });
  it("converts a foreign offset to the same instant", () => {
    const a = formatTime("2026-12-14T22:51:22+08:00");
    const b = formatTime("2026-12-14T14:51:22Z");
    expect(a).toBe(b);
  });
  it.each(["", null, undefined, "not a time"])("unreadable %s → —", (t) => expect(formatTime(t)).toBe("—"));
});

describe("durations", () => {
  it.each([
    [0, "0 秒"],
    [59.9, "59 秒"],
    [125, "2 分 5 秒"],
    [3600, "1 小时 0 分"],
    [-1, "—"],
  ])("formatDuration(%d) = %s", (s, want) => expect(formatDuration(s)).toBe(want));
  it.each([
    [0.04, "0.0 秒"],
    [0.45, "0.5 秒"],
    [12, "12.0 秒"],
    [61.5, "1 分 1 秒"],
  ])("formatScanTime(%d) = %s", (s, want) => expect(formatScanTime(s)).toBe(want));
});

describe("formatMonth and folderOf", () => {
  it.each([
    ["2026-01", "2026年1月"],
    ["2026-12", "2026年12月"],
    ["garbage", "garbage"],
  ])("formatMonth(%s) = %s", (m, want) => expect(formatMonth(m)).toBe(want));
  it.each([
    ["C:\\Users\\a\\x.tmp", "C:\\Users\\a"],
    ["C:\\x.tmp", "C:\\"],
    ["/home/a/x.log", "/home/a"],
    ["/x.log", "/"],
    ["x.log", ""],
  ])("folderOf(%s) = %s", (p, want) => expect(folderOf(p)).toBe(want));
});

describe("dashboard figures", () => {
  it.each([
    [66.7, "66.7%"],
    [40, "40.0%"],
    [0, "0.0%"],
    [100, "100.0%"],
    [NaN, "—"],
  ])("percent %d → %s", (p, want) => expect(formatPercent(p)).toBe(want));

  it.each([
    [0, "0 秒"],
    [59, "59 秒"],
    [60, "1 分"],
    [3599, "59 分"],
    [3600, "1 小时 0 分"],
    [86399, "23 小时 59 分"],
    [86400, "1 天 0 小时 0 分"],
    [2 * 86400 + 7 * 60 + 30, "2 天 0 小时 7 分"],
    [400 * 86400 + 3 * 3600, "400 天 3 小时 0 分"],
    [-1, "—"],
  ])("uptime %d → %s", (n, want) => expect(formatUptime(n)).toBe(want));
});
