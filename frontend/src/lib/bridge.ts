// The one way the page talks to the program: a session opened with the one-time launch token
// from the address, then calls by service and method name. A failed call rejects with the
// backend's own error text, which the screens show where the call was made.

type Fetch = (input: string, init?: RequestInit) => Promise<Response>;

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

export class Bridge {
  private csrf: string | null = null;
  private opening: Promise<void> | null = null;

  constructor(private readonly fetchImpl: Fetch = (i, init) => fetch(i, init)) {}

  /** Opens the session: the launch token works once; a reloaded page is known by its cookie. */
  open(launch: string): Promise<void> {
    if (!this.opening) {
      this.opening = (async () => {
        let res: Response;
        try {
          res = await this.fetchImpl("/api/session", {
            method: "POST",
            headers: { "Content-Type": "application/json" },
            credentials: "same-origin",
            body: JSON.stringify({ launch }),
          });
        } catch (e) {
          throw new BridgeError(`无法连接到 Kelvaro：${(e as Error).message}`);
        }
        const answer = await readAnswer(res);
        if (typeof answer.csrf !== "string") throw new BridgeError("程序没有给出会话令牌");
        this.csrf = answer.csrf;
      })();
      // A failed attempt may be retried.
      this.opening.catch(() => {
        this.opening = null;
      });
    }
    return this.opening;
  }

  async call<T>(service: string, method: string, ...args: unknown[]): Promise<T> {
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
    return answer.result as T;
  }
}

export const bridge = new Bridge();

export function call<T>(service: string, method: string, ...args: unknown[]): Promise<T> {
  return bridge.call<T>(service, method, ...args);
}

/** The text of whatever a call rejected with. */
export function errorText(e: unknown): string {
  if (e instanceof Error) return e.message;
  return String(e);
}
