import { beforeEach, describe, expect, it, vi } from "vitest";

const stored = new Map<string, string>();
let failure: string | null = null;

vi.mock("./lib/bridge", () => ({
  call: async (service: string, method: string, key: string, value?: string) => {
    expect(service).toBe("storage");
    if (failure) throw new Error(failure);
    if (method === "SetSetting") {
      stored.set(key, value!);
      return null;
    }
    if (!stored.has(key)) throw new Error("sql: no rows in result set");
    return stored.get(key);
  },
}));

const { DEFAULT_SETTINGS, loadSettings, saveSettings } = await import("./settings");

describe("page settings", () => {
  beforeEach(() => {
    stored.clear();
    failure = null;
  });

  it("reads never-written keys as the defaults", async () => {
    expect(await loadSettings()).toEqual(DEFAULT_SETTINGS);
  });

  it("reads back what it saved", async () => {
    const s = { deleteMode: "permanent" as const, drives: "D:, E:", minSizeKB: 128 };
    await saveSettings(s);
    expect(await loadSettings()).toEqual(s);
  });

  it.each([
    [{ default_delete_mode: "bogus", scan_drives: "  ", scan_min_size_kb: "-5" }, DEFAULT_SETTINGS],
    [{ scan_min_size_kb: "12.7" }, { ...DEFAULT_SETTINGS, minSizeKB: 12 }],
    [{ scan_min_size_kb: "lots" }, DEFAULT_SETTINGS],
  ])("falls back on stored values it cannot use: %j", async (values, want) => {
    for (const [k, v] of Object.entries(values)) stored.set(k, v);
    expect(await loadSettings()).toEqual(want);
  });

  it("passes any other failure on", async () => {
    failure = "disk I/O error";
    await expect(loadSettings()).rejects.toThrow("disk I/O error");
  });
});
