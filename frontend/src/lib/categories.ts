// The junk categories as the backend names them, for the scan form and for history rows, whose
// records carry only the id.

export interface CategoryInfo {
  id: string;
  name: string;
  icon: string;
}

export const CATEGORIES: CategoryInfo[] = [
  { id: "temp", name: "系统临时文件", icon: "fa-solid fa-clock-rotate-left" },
  { id: "cache", name: "系统缓存文件", icon: "fa-solid fa-database" },
  { id: "log", name: "应用日志文件", icon: "fa-solid fa-file-lines" },
  { id: "recycle", name: "回收站内容", icon: "fa-solid fa-trash-can" },
  { id: "duplicate", name: "重复文件", icon: "fa-solid fa-copy" },
  { id: "other", name: "其他文件", icon: "fa-solid fa-ellipsis" },
];

/** The categories a scan can select by rule. */
export const SCANNABLE = CATEGORIES.filter((c) => ["temp", "cache", "log", "recycle"].includes(c.id));

export function categoryInfo(id: string): CategoryInfo {
  return CATEGORIES.find((c) => c.id === id) ?? { id, name: id || "未分类", icon: "fa-solid fa-file" };
}

/** Drive strings typed by the user: one per line, comma or semicolon; blanks dropped. */
export function parseDrives(text: string): string[] {
  return text
    .split(/[,;，；\n]+/)
    .map((s) => s.trim())
    .filter((s) => s.length > 0);
}
