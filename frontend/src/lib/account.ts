// The cloud account as the user and feedback services speak of it, and the few rules the page
// keeps itself. Every other rule (lengths, the service's own checks) is the program's: the
// page shows its texts as they come.
import { BACKEND_TEXT, isBackendText } from "./api";
import { call } from "./bridge";
import type { User } from "./types";

export const FEEDBACK_CATEGORIES: { value: string; label: string }[] = [
  { value: "general", label: "一般意见" },
  { value: "bug", label: "问题报告" },
  { value: "feature", label: "功能建议" },
];

/** This machine's identifier for logins; "" where the program cannot tell it. */
export async function deviceId(): Promise<string> {
  try {
    const id = await call("sysinfo", "GetDeviceID");
    return typeof id === "string" ? id : "";
  } catch {
    return "";
  }
}

/** The signed-in user, or null when nobody is logged in. Any other failure rejects with its text. */
export async function currentUser(): Promise<User | null> {
  try {
    return await call("user", "GetProfile", "");
  } catch (e) {
    if (isBackendText(e, BACKEND_TEXT.notLoggedIn)) return null;
    throw e;
  }
}

/** Uploads one cleanup's counts; the program does nothing while nobody is logged in. */
export async function uploadCleanupStats(filesCount: number, freedBytes: number): Promise<void> {
  if (filesCount <= 0) return;
  await call("user", "UpdateStats", "", filesCount, freedBytes);
}
