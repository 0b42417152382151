// Every number and time the page shows is formatted here, so all screens read alike.

const UNITS = ["KB", "MB", "GB", "TB"];

/** Bytes as "512 B", "1.5 KB", "3.0 MB", "1.2 GB" (binary units, one decimal). */
export function formatBytes(bytes: number): string {
  if (!Number.isFinite(bytes)) return "—";
  const sign = bytes < 0 ? "-" : "";
  let v = Math.abs(bytes);
  if (v < 1024) return `${sign}${Math.round(v)} B`;
  let unit = -1;
  do {
    v /= 1024;
    unit++;
  } while (v >= 1024 && unit < UNITS.length - 1);
  // 1023.96 KB would print as "1024.0 KB": carry it into the next unit instead.
  if (Number(v.toFixed(1)) >= 1024 && unit < UNITS.length - 1) {
    v /= 1024;
    unit++;
  }
  return `${sign}${v.toFixed(1)} ${UNITS[unit]}`;
}

/** Whole counts with thousands separators: 12345 → "12,345". */
export function formatCount(n: number): string {
  if (!Number.isFinite(n)) return "—";
  const s = String(Math.trunc(Math.abs(n)));
  return (n < 0 ? "-" : "") + s.replace(/\B(?=(\d{3})+(?!\d))/g, ",");
}

function pad(n: number): string {
  return n < 10 ? `0${n}` : String(n);
}

/** An RFC 3339 text as local time "2026-12-14 22:51:22"; empty or unreadable texts as "—". */
export function formatTime(text: string | null | undefined): string {
  if (!text) return "—";
  const d = new Date(text);
  if (Number.isNaN(d.getTime())) return "—";
  return (
    `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())} ` +
    `${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}`
  );
}

/** Whole seconds as "0 秒", "59 秒", "2 分 5 秒", "1 小时 0 分". */
export function formatDuration(seconds: number): string {
  if (!Number.isFinite(seconds) || seconds < 0) return "—";
  const s = Math.floor(seconds);
  if (s < 60) return `${s} 秒`;
  if (s < 3600) return `${Math.floor(s / 60)} 分 ${s % 60} 秒`;
  return `${Math.floor(s / 3600)} 小时 ${Math.floor((s % 3600) / 60)} 分`;
}

/** A scan's time in seconds with its fraction: "0.4 秒", "12.0 秒", then as formatDuration. */
export function formatScanTime(seconds: number): string {
  if (!Number.isFinite(seconds) || seconds < 0) return "—";
  if (seconds < 60) return `${seconds.toFixed(1)} 秒`;
  return formatDuration(seconds);
}

/** "2026-11" as "2026年11月". */
export function formatMonth(month: string): string {
  const m = /^(\d{4})-(\d{2})$/.exec(month);
  return m ? `${m[1]}年${Number(m[2])}月` : month;
}

/** Folder part of a path, Windows or POSIX: "C:\\a\\b.txt" → "C:\\a", "/x/y" → "/x". */
export function folderOf(path: string): string {
  const i = Math.max(path.lastIndexOf("\\"), path.lastIndexOf("/"));
  if (i < 0) return "";
  if (i === 0) return path[0];
  // "C:\\x" keeps its root backslash.
  if (i === 2 && path[1] === ":") return path.slice(0, 3);
  return path.slice(0, i);
}

/** A percentage the program rounded to one decimal: 66.7 → "66.7%", 40 → "40.0%". */
export function formatPercent(p: number): string {
  if (!Number.isFinite(p)) return "—";
  return `${p.toFixed(1)}%`;
}

/** Time since the system started: "45 秒", "12 分", "3 小时 5 分", "2 天 0 小时 7 分". */
export function formatUptime(seconds: number): string {
  if (!Number.isFinite(seconds) || seconds < 0) return "—";
  const s = Math.floor(seconds);
  if (s < 60) return `${s} 秒`;
  const days = Math.floor(s / 86400);
  const hours = Math.floor((s % 86400) / 3600);
  const minutes = Math.floor((s % 3600) / 60);
  if (days > 0) return `${days} 天 ${hours} 小时 ${minutes} 分`;
  if (hours > 0) return `${hours} 小时 ${minutes} 分`;
  return `${minutes} 分`;
}
