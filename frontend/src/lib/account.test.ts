import { beforeEach, describe, expect, it, vi } from "vitest";

const calls: unknown[][] = [];
let answer: (service: string, method: string) => unknown;
vi.mock("./bridge", () => ({
  call: async (service: string, method: string, ...args: unknown[]) => {
    calls.push([service, method, ...args]);
    const a = answer(service, method);
    if (a instanceof Error) throw a;
    return a;
  },
}));

const { currentUser, deviceId, uploadCleanupStats } = await import("./account");
const { BACKEND_TEXT } = await import("./api");

beforeEach(() => {
  calls.length = 0;
});

describe("account", () => {
  it("tells a logged-out program from a failing service", async () => {
    answer = () => new Error(BACKEND_TEXT.notLoggedIn);
    expect(await currentUser()).toBeNull();
    answer = () => new Error("服务器连接失败: connection refused");
    await expect(currentUser()).rejects.toThrow("服务器连接失败: connection refused");
    answer = () => ({ id: "7", username: "li" });
    expect(await currentUser()).toMatchObject({ username: "li" });
    expect(calls[0]).toEqual(["user", "GetProfile", ""]);
  });

  it("uploads a cleanup's counts only when something was cleaned", async () => {
    answer = () => null;
    await uploadCleanupStats(0, 0);
    expect(calls).toEqual([]);
    await uploadCleanupStats(12, 5_000_000_000);
    expect(calls).toEqual([["user", "UpdateStats", "", 12, 5_000_000_000]]);
    answer = () => new Error("请求失败 (500)");
    await expect(uploadCleanupStats(1, 1)).rejects.toThrow("请求失败 (500)");
  });

  it("logs in without a machine identifier where the program has none", async () => {
    answer = () => new Error("unknown service sysinfo");
    expect(await deviceId()).toBe("");
    answer = () => "ABC-123";
    expect(await deviceId()).toBe("ABC-123");
  });
});
