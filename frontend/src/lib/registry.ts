// How the registry screen arranges the program's issues: one group per registry list, in the
// order the program scans them, and the words for each severity. An issue's list is known by its
// id's prefix; anything unknown still shows, in a group of its own at the end.
import type { RegIssue } from "./types";

export interface RegGroup {
  id: string;
  title: string;
  path: string;
  issues: RegIssue[];
}

const LISTS: { prefix: string; id: string; title: string }[] = [
  { prefix: "recentdocs_", id: "recentdocs", title: "最近打开的文档" },
  { prefix: "runmru_", id: "runmru", title: "“运行”对话框历史" },
  { prefix: "muicache_", id: "muicache", title: "程序名称缓存（MuiCache）" },
  { prefix: "shareddll_", id: "shareddll", title: "共享 DLL 计数" },
];

/** The issues grouped by list, each group in the program's order; empty groups are left out. */
export function groupIssues(issues: RegIssue[] | null): RegGroup[] {
  const groups = new Map<string, RegGroup>();
  for (const l of LISTS) groups.set(l.id, { id: l.id, title: l.title, path: "", issues: [] });
  const other: RegGroup = { id: "other", title: "其他", path: "", issues: [] };
  for (const issue of issues ?? []) {
    const list = LISTS.find((l) => issue.id.startsWith(l.prefix));
    const g = list ? groups.get(list.id)! : other;
    if (!g.path) g.path = issue.path;
    g.issues.push(issue);
  }
  return [...groups.values(), other].filter((g) => g.issues.length > 0);
}

export const SEVERITY: Record<string, { text: string; color: "success" | "warning" | "danger" | "informative" }> = {
  safe: { text: "安全", color: "success" },
  low: { text: "低风险", color: "warning" },
  medium: { text: "中风险", color: "danger" },
};

export function severityOf(s: string): { text: string; color: "success" | "warning" | "danger" | "informative" } {
  return SEVERITY[s] ?? { text: s, color: "informative" };
}

/** How many listed issues the chosen ids reach (two issues may share one id; both go). */
export function chosenCount(issues: RegIssue[] | null, chosen: ReadonlySet<string>): number {
  return (issues ?? []).filter((i) => chosen.has(i.id)).length;
}
