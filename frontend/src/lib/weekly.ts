// The weekly cleanup's choices and how the settings screen tells them.
import { formatBytes, formatCount, formatTime } from "./format";
import { taskStatus } from "./taskStatus";
import type { CleanupTask, WeeklyCleanup } from "./types";

export const DAYS = ["星期日", "星期一", "星期二", "星期三", "星期四", "星期五", "星期六"];

export function hourText(hour: number): string {
  return `${hour < 10 ? "0" : ""}${hour}:00`;
}

/** "每周三 03:00", or "未开启". */
export function scheduleText(w: WeeklyCleanup): string {
  return w.enabled ? `每${DAYS[w.day].replace("星期", "周")} ${hourText(w.hour)}` : "未开启";
}

/** The last scheduled run: when, how it ended, what it freed. */
export function lastRunText(task: CleanupTask | null): string {
  if (!task) return "尚未运行";
  const status = taskStatus(task.status).text;
  const counts = `清理 ${formatCount(task.filesCleaned)} 个文件，释放 ${formatBytes(task.spaceFreedBytes)}`;
  const problems = task.errorMessage ? `；${task.errorMessage}` : "";
  return `${formatTime(task.startedAt)} · ${status} · ${counts}${problems}`;
}
