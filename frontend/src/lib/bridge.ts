// The one way the page talks to the program: a session opened with the one-time launch token
// from the address, then calls by service and method name (typed by the map in api.ts). A failed call rejects with the
// backend's own error text, which the screens show where the call was made.
//
// The session's CSRF token is kept in the tab's session storage: a reloaded page renews its
// session with it, since the cookie alone (which every loopback server receives) is refused.
// While the session is open the page keeps a liveness channel to the program, which ends once no
// page has been connected for a while.

import type { ArgsOf, MethodName, ResultOf, Service } from "./api";

type Fetch = (input: string, init?: RequestInit) => Promise<Response>;
type KeptTokens = Pick<Storage, "getItem" | "setItem">;

const CSRF_KEY = "kelvaro.csrf";

export class BridgeError extends Error {
  constructor(message: string) {
    super(message);
    this.name = "BridgeError";
  }
}

/** The launch token in "#launch=<token>", or "" when the address carries none. */
export function launchToken(hash: string): string {
  const params = new URLSearchParams(hash.replace(/^#/, ""));
  return params.get("launch") ?? "";
}

async function readAnswer(res: Response): Promise<Record<string, unknown>> {
  let body: unknown;
  try {
    body = await res.json();
  } catch {
    throw new BridgeError(`程序返回了无法读取的应答（HTTP ${res.status}）`);
  }
  if (body === null || typeof body !== "object") throw new BridgeError(`程序返回了无法读取的应答（HTTP ${res.status}）`);
  const obj = body as Record<string, unknown>;
  if (typeof obj.error === "string") throw new BridgeError(obj.error);
  if (!res.ok) throw new BridgeError(`HTTP ${res.status}`);
  return obj;
}

function sessionStore(): KeptTokens | null {
  try {
    return typeof sessionStorage === "undefined" ? null : sessionStorage;
  } catch {
    return null; // storage switched off
  }
}

export interface BridgeOptions {
  /** Where the CSRF token is kept across reloads (the tab's session storage by default). */
  storage?: KeptTokens | null;
  /** Keep a liveness channel open once the session is open. */
  live?: boolean;
  /** Wait before a dropped liveness channel is opened again. */
  reconnectMs?: number;
}

export class Bridge {
  private csrf: string | null = null;
  private opening: Promise<void> | null = null;
  private living = false;
  private readonly storage: KeptTokens | null;
  private readonly live: boolean;
  private readonly reconnectMs: number;

  constructor(
    private readonly fetchImpl: Fetch = (i, init) => fetch(i, init),
    options: BridgeOptions = {},
  ) {
    this.storage = options.storage === undefined ? sessionStore() : options.storage;
    this.live = options.live ?? false;
    this.reconnectMs = options.reconnectMs ?? 1000;
  }

  /** Opens the session: the launch token works once; a reloaded page renews its session with
   * the CSRF token it kept. */
  open(launch: string): Promise<void> {
    if (!this.opening) {
      this.opening = (async () => {
        const headers: Record<string, string> = { "Content-Type": "application/json" };
        const kept = launch ? null : this.kept();
        if (kept) headers["X-Kelvaro-CSRF"] = kept;
        let res: Response;
        try {
          res = await this.fetchImpl("/api/session", {
            method: "POST",
            headers,
            credentials: "same-origin",
            body: JSON.stringify(launch ? { launch } : {}),
          });
        } catch (e) {
          throw new BridgeError(`无法连接到 Kelvaro：${(e as Error).message}`);
        }
        const answer = await readAnswer(res);
        if (typeof answer.csrf !== "string") throw new BridgeError("程序没有给出会话令牌");
        this.csrf = answer.csrf;
        try {
          this.storage?.setItem(CSRF_KEY, answer.csrf);
        } catch {
          // Not kept: a reload then needs a new window.
        }
        if (this.live) void this.keepAlive();
      })();
      // A failed attempt may be retried.
      this.opening.catch(() => {
        this.opening = null;
      });
    }
    return this.opening;
  }

  async call<S extends Service, M extends MethodName<S>>(service: S, method: M, ...args: ArgsOf<S, M>): Promise<ResultOf<S, M>> {
    if (this.opening) await this.opening;
    if (this.csrf === null) throw new BridgeError("尚未连接到 Kelvaro");
    let res: Response;
    try {
      res = await this.fetchImpl("/api/call", {
        method: "POST",
        headers: { "Content-Type": "application/json", "X-Kelvaro-CSRF": this.csrf },
        credentials: "same-origin",
        body: JSON.stringify({ service, method, args }),
      });
    } catch (e) {
      throw new BridgeError(`无法连接到 Kelvaro：${(e as Error).message}`);
    }
    const answer = await readAnswer(res);
    return answer.result as ResultOf<S, M>;
  }

  private kept(): string | null {
    try {
      return this.storage?.getItem(CSRF_KEY) ?? null;
    } catch {
      return null;
    }
  }

  /** The liveness channel: one request the program holds open while the page lives. Opened
   * again when it drops; given up when the session is refused (another window took it over). */
  private async keepAlive(): Promise<void> {
    if (this.living) return;
    this.living = true;
    try {
      for (;;) {
        let refused = false;
        try {
          const res = await this.fetchImpl("/api/live", {
            method: "POST",
            headers: { "Content-Type": "application/json", "X-Kelvaro-CSRF": this.csrf ?? "" },
            credentials: "same-origin",
            body: "{}",
          });
          refused = res.status === 401 || res.status === 403;
          if (res.body) {
            const reader = res.body.getReader();
            while (!(await reader.read()).done) {
              // Line ends only; the open request is what counts.
            }
          }
        } catch {
          // The program is gone or busy: try again below.
        }
        if (refused) return;
        await new Promise((r) => setTimeout(r, this.reconnectMs));
      }
    } finally {
      this.living = false;
    }
  }
}

export const bridge = new Bridge(undefined, { live: true });

export function call<S extends Service, M extends MethodName<S>>(service: S, method: M, ...args: ArgsOf<S, M>): Promise<ResultOf<S, M>> {
  return bridge.call(service, method, ...args);
}

/** The text of whatever a call rejected with. */
export function errorText(e: unknown): string {
  if (e instanceof Error) return e.message;
  return String(e);
}
