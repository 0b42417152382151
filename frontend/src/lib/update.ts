// The update service's records and the one judgement the page makes on them: whether the offered
// version is newer than the running one (the program compares no versions itself).

export interface UpdateInfo {
  version: string;
  url: string;
  size: number;
  changelog: string;
}

export interface DownloadProgress {
  receivedBytes: number;
  /** 0 when the server gave no length. */
  totalBytes: number;
  running: boolean;
}

/** The settings key of the update description's address. */
export const UPDATE_URL_KEY = "update_url";

/** Compares dotted versions number by number ("2.10.0" > "2.9.1"); a leading "v" is ignored and
 * missing parts count as 0. Text that is not numeric compares as text. */
export function compareVersions(a: string, b: string): number {
  const parts = (v: string) => v.trim().replace(/^v/i, "").split(".");
  const pa = parts(a);
  const pb = parts(b);
  for (let i = 0; i < Math.max(pa.length, pb.length); i++) {
    const x = pa[i] ?? "0";
    const y = pb[i] ?? "0";
    const nx = /^\d+$/.test(x) ? Number(x) : NaN;
    const ny = /^\d+$/.test(y) ? Number(y) : NaN;
    if (!Number.isNaN(nx) && !Number.isNaN(ny)) {
      if (nx !== ny) return nx < ny ? -1 : 1;
    } else if (x !== y) {
      return x < y ? -1 : 1;
    }
  }
  return 0;
}
