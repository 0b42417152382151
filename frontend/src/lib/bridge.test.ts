import { describe, expect, it } from "vitest";
import { Bridge, launchToken } from "./bridge";
import { parseDrives } from "./categories";

interface Sent {
  url: string;
  headers: Record<string, string>;
  body: unknown;
}

function fakeServer(answers: Array<[number, unknown]>) {
  const sent: Sent[] = [];
  const fetchImpl = async (url: string, init?: RequestInit) => {
    sent.push({ url, headers: (init?.headers ?? {}) as Record<string, string>, body: JSON.parse(String(init?.body)) });
    const [status, body] = answers.shift() ?? [500, "no answer left"];
    const text = typeof body === "string" ? body : JSON.stringify(body);
    return new Response(text, { status, headers: { "Content-Type": "application/json" } });
  };
  return { sent, fetchImpl };
}

describe("Bridge", () => {
  it("opens a session with the launch token and sends the CSRF token with each call", async () => {
    const { sent, fetchImpl } = fakeServer([
      [200, { csrf: "c1" }],
      [200, { result: 3 }],
      [200, { result: null }],
    ]);
    const b = new Bridge(fetchImpl, { storage: null });
    await b.open("tok");
    expect(await b.call("storage", "GetTaskCount")).toBe(3);
    expect(await b.call("storage", "SetSetting", "k", "v")).toBeNull();
    expect(sent.map((s) => s.url)).toEqual(["/api/session", "/api/call", "/api/call"]);
    expect(sent[0].body).toEqual({ launch: "tok" });
    expect(sent[1].headers["X-Kelvaro-CSRF"]).toBe("c1");
    expect(sent[2].body).toEqual({ service: "storage", method: "SetSetting", args: ["k", "v"] });
  });

  it.each([
    ["a rejected call", [200, { error: "sql: no rows in result set" }], "sql: no rows in result set"],
    ["a refused request with a text", [403, { error: "forbidden: missing or wrong CSRF token" }], "forbidden: missing or wrong CSRF token"],
    ["a refused request without one", [500, {}], "HTTP 500"],
    ["an unreadable answer", [502, "<html>bad gateway</html>"], "程序返回了无法读取的应答（HTTP 502）"],
  ] as Array<[string, [number, unknown], string]>)("rejects %s with the backend's text", async (_name, answer, text) => {
    const { fetchImpl } = fakeServer([[200, { csrf: "c" }], answer]);
    const b = new Bridge(fetchImpl, { storage: null });
    await b.open("t");
    await expect(b.call("scanner", "GetScanResult")).rejects.toThrow(text);
  });

  it("reports a refused session with the backend's text and can try again", async () => {
    const { fetchImpl } = fakeServer([
      [401, { error: "launch token is invalid or already used" }],
      [200, { csrf: "c" }],
      [200, { result: "ok" }],
    ]);
    const b = new Bridge(fetchImpl, { storage: null });
    await expect(b.open("spent")).rejects.toThrow("launch token is invalid or already used");
    await expect(b.call("analyzer", "StartAnalyze", "C:", 0, 50, 0)).rejects.toThrow("尚未连接到 Kelvaro");
    await b.open("");
    expect(await b.call("analyzer", "StartAnalyze", "C:", 0, 50, 0)).toBe("ok");
  });

  it("keeps the CSRF token across a reload and renews the session with it, never with the cookie alone", async () => {
    const kept = new Map<string, string>();
    const storage = { getItem: (k: string) => kept.get(k) ?? null, setItem: (k: string, v: string) => void kept.set(k, v) };
    const { sent, fetchImpl } = fakeServer([
      [200, { csrf: "c1" }],
      [200, { csrf: "c1" }],
      [401, { error: "no valid session" }],
    ]);
    await new Bridge(fetchImpl, { storage }).open("tok");
    expect(sent[0].body).toEqual({ launch: "tok" });
    expect(sent[0].headers["X-Kelvaro-CSRF"]).toBeUndefined();
    // The reloaded page: no launch token in the address, the CSRF token in session storage.
    await new Bridge(fetchImpl, { storage }).open("");
    expect(sent[1].body).toEqual({});
    expect(sent[1].headers["X-Kelvaro-CSRF"]).toBe("c1");
    // A new tab has nothing kept, and shows only what the program answers.
    await expect(new Bridge(fetchImpl, { storage: null }).open("")).rejects.toThrow("no valid session");
    expect(sent[2].headers["X-Kelvaro-CSRF"]).toBeUndefined();
  });

  it("keeps a liveness channel open with the CSRF token, reopens it when it drops, and gives up when refused", async () => {
    const sent: Sent[] = [];
    let lives = 0;
    let refused: () => void = () => {};
    const done = new Promise<void>((r) => (refused = r));
    const fetchImpl = async (url: string, init?: RequestInit) => {
      sent.push({ url, headers: (init?.headers ?? {}) as Record<string, string>, body: JSON.parse(String(init?.body)) });
      if (url === "/api/session") return new Response(JSON.stringify({ csrf: "c9" }), { status: 200 });
      lives++;
      if (lives === 1) throw new TypeError("Failed to fetch"); // the program was busy
      if (lives < 4) return new Response("\n\n", { status: 200 }); // held, then dropped
      refused();
      return new Response(JSON.stringify({ error: "no valid session" }), { status: 401 });
    };
    const b = new Bridge(fetchImpl, { storage: null, live: true, reconnectMs: 1 });
    await b.open("tok");
    await done;
    await new Promise((r) => setTimeout(r, 20));
    expect(lives).toBe(4); // not reopened after the refusal
    const live = sent.filter((s) => s.url === "/api/live");
    expect(live.every((s) => s.headers["X-Kelvaro-CSRF"] === "c9")).toBe(true);
  });
});

describe("address and input parsing", () => {
  it.each([
    ["#launch=abc123", "abc123"],
    ["#launch=abc&x=1", "abc"],
    ["", ""],
    ["#other=1", ""],
  ])("launchToken(%s) = %s", (hash, want) => expect(launchToken(hash)).toBe(want));
  it.each([
    ["C:", ["C:"]],
    ["C:, D:\\", ["C:", "D:\\"]],
    ["C:；D:\n\n/home/a b ", ["C:", "D:", "/home/a b"]],
    ["  ", []],
  ])("parseDrives(%j)", (text, want) => expect(parseDrives(text)).toEqual(want));
});
