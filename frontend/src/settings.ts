// The page's own settings, kept by the program through SetSetting / GetSetting.
import { BACKEND_TEXT, isBackendText } from "./lib/api";
import { call } from "./lib/bridge";

export interface PageSettings {
  /** "recycle": into the recycle bin; "permanent": deleted for good. */
  deleteMode: "recycle" | "permanent";
  drives: string;
  minSizeKB: number;
}

export const DEFAULT_SETTINGS: PageSettings = { deleteMode: "recycle", drives: "C:", minSizeKB: 0 };

export const KEYS = {
  deleteMode: "default_delete_mode",
  drives: "scan_drives",
  minSizeKB: "scan_min_size_kb",
} as const;

/** A stored value, or undefined when the key was never written. Other failures reject. */
async function readSetting(key: string): Promise<string | undefined> {
  try {
    return await call("storage", "GetSetting", key);
  } catch (e) {
    if (isBackendText(e, BACKEND_TEXT.noRows)) return undefined;
    throw e;
  }
}

export async function loadSettings(): Promise<PageSettings> {
  const [mode, drives, min] = await Promise.all([readSetting(KEYS.deleteMode), readSetting(KEYS.drives), readSetting(KEYS.minSizeKB)]);
  const minSize = Number(min);
  return {
    deleteMode: mode === "permanent" ? "permanent" : "recycle",
    drives: drives && drives.trim() ? drives : DEFAULT_SETTINGS.drives,
    minSizeKB: Number.isFinite(minSize) && minSize > 0 ? Math.floor(minSize) : 0,
  };
}

export async function saveSettings(s: PageSettings): Promise<void> {
  await call("storage", "SetSetting", KEYS.deleteMode, s.deleteMode);
  await call("storage", "SetSetting", KEYS.drives, s.drives);
  await call("storage", "SetSetting", KEYS.minSizeKB, String(s.minSizeKB));
}
