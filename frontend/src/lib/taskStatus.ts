// How a history task's status text reads on the page.

export type TaskStatusBadge = {
  text: string;
  color: "success" | "warning" | "danger";
  /** Says more where the short text leaves a question. */
  hint?: string;
};

export function taskStatus(status: string): TaskStatusBadge {
  switch (status) {
    case "completed":
      return { text: "已完成", color: "success" };
    case "running":
      return { text: "进行中", color: "warning" };
    case "interrupted":
      return {
        text: "已中断",
        color: "danger",
        hint: "程序在这次清理中途退出；记录的是退出前已删除的文件",
      };
    default:
      return { text: status, color: "warning" };
  }
}

/** A task's run time is known only once it has completed. */
export function hasDuration(status: string): boolean {
  return status === "completed";
}

/** Where a cleanup was started: the page (no source, as every older record), the command line
 * or the scheduled weekly cleanup. */
export function taskSource(source: string | undefined): string {
  switch (source ?? "") {
    case "":
      return "页面";
    case "cli":
      return "命令行";
    case "scheduled":
      return "计划任务";
    default:
      return source ?? "";
  }
}
