// The cloud account as the user and feedback services speak of it, and the few rules the page
// keeps itself. Every other rule (lengths, the service's own checks) is the program's: the
// page shows its texts as they come.
import { call } from "./bridge";

export interface User {
  id: string;
  username: string;
  email: string;
  phone: string;
  avatar: string;
  totalCleanups: number;
  totalSpaceFreed: number;
  registeredAt: string;
  lastLoginAt: string;
}

export interface LoginResponse {
  user: User;
  token: string;
  refreshToken: string;
  expiresAt: number;
}

/** The text the account service answers with while nobody is logged in (and when the cloud
 * service cannot be reached for a login). */
export const NOT_LOGGED_IN = "服务器连接失败，无法验证账号\n请检查网络连接后重试";

export const FEEDBACK_CATEGORIES: { value: string; label: string }[] = [
  { value: "general", label: "一般意见" },
  { value: "bug", label: "问题报告" },
  { value: "feature", label: "功能建议" },
];

/** This machine's identifier for logins; "" where the program cannot tell it. */
export async function deviceId(): Promise<string> {
  try {
    const id = await call<string>("sysinfo", "GetDeviceID");
    return typeof id === "string" ? id : "";
  } catch {
    return "";
  }
}

/** The signed-in user, or null when nobody is logged in. Any other failure rejects with its text. */
export async function currentUser(): Promise<User | null> {
  try {
    return await call<User>("user", "GetProfile", "");
  } catch (e) {
    if (e instanceof Error && e.message === NOT_LOGGED_IN) return null;
    throw e;
  }
}

/** Uploads one cleanup's counts; the program does nothing while nobody is logged in. */
export async function uploadCleanupStats(filesCount: number, freedBytes: number): Promise<void> {
  if (filesCount <= 0) return;
  await call<null>("user", "UpdateStats", "", filesCount, freedBytes);
}
