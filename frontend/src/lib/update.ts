// The judgement the page shows on an offered update: whether its version is newer than the
// running one. The program refuses anything else itself as well.

/** The settings key of the update description's address. */
export const UPDATE_URL_KEY = "update_url";

interface Version {
  parts: number[]; // four numbers, missing ones 0
  pre: string[]; // prerelease identifiers; empty for a release
}

/** Reads "2.6", "v2.6.0.1" or "2.6.0-beta.2": one to four numbers (each at most 65535, as a
 * program's version resource holds them) and an optional prerelease. Anything else, build
 * metadata ("+build") included, is no version: null. */
export function parseVersion(text: string): Version | null {
  const m = /^v?(\d{1,5}(?:\.\d{1,5}){0,3})(?:-([0-9A-Za-z-]+(?:\.[0-9A-Za-z-]+)*))?$/i.exec(text.trim());
  if (!m) return null;
  const parts = m[1].split(".").map(Number);
  if (parts.some((n) => n > 65535)) return null;
  while (parts.length < 4) parts.push(0);
  return { parts, pre: m[2] ? m[2].split(".") : [] };
}

function comparePre(a: string[], b: string[]): number {
  // A release comes after all of its prereleases.
  if (a.length === 0 || b.length === 0) return b.length - a.length;
  for (let i = 0; i < Math.min(a.length, b.length); i++) {
    const na = /^\d+$/.test(a[i]);
    const nb = /^\d+$/.test(b[i]);
    if (na && nb && Number(a[i]) !== Number(b[i])) return Number(a[i]) < Number(b[i]) ? -1 : 1;
    if (na !== nb) return na ? -1 : 1; // numbers before words
    if (!na && a[i] !== b[i]) return a[i] < b[i] ? -1 : 1;
  }
  return a.length - b.length;
}

/** Orders two versions number by number ("2.10.0" > "2.9.1"), a prerelease below its release
 * ("2.5.0-beta" < "2.5.0"); null when either is no version. */
export function compareVersions(a: string, b: string): number | null {
  const va = parseVersion(a);
  const vb = parseVersion(b);
  if (!va || !vb) return null;
  for (let i = 0; i < 4; i++) if (va.parts[i] !== vb.parts[i]) return va.parts[i] < vb.parts[i] ? -1 : 1;
  return Math.sign(comparePre(va.pre, vb.pre));
}

/** Whether an offered version is an update for the running one: a release (the program installs
 * no prereleases) that orders after it. Anything unreadable is never offered. */
export function isNewerRelease(offered: string, running: string): boolean {
  const v = parseVersion(offered);
  return v !== null && v.pre.length === 0 && (compareVersions(offered, running) ?? 0) > 0;
}
