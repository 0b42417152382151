// What every browser test of the page shares: its arguments, a list of failures by step, a scratch
// folder, the program started headless on a data folder of its own (natively or under Wine), a
// headless chromium on the page, screenshots, and the clean-up. Each *.e2e.mjs file is one test:
//
//   import { e2e } from "./harness.mjs";
//   await e2e("history", async (t) => {
//     t.step = "open";
//     const page = await t.open();          // the page with a session, on its first screen
//     t.eq(await t.text(page.getByTestId("x")), "1", "one x");
//     await t.shot("01-history");
//   });
//
// Usage of a test: NAME.e2e.mjs --program PATH --out DIR [--wine] [--helpers DIR]
//   --wine: PATH is Kelvaro.exe, run under Wine with the prefix named by WINEPREFIX.
//   --helpers: the folder of the test helpers (the stand-in browser, and under Wine the stand-in
//   desktop shell), for the tests of the program's window.
import { spawn } from "node:child_process";
import crypto from "node:crypto";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import readline from "node:readline";
import { chromium } from "playwright-core";

const CHROMIUM = process.env.KELVARO_CHROMIUM || "/usr/bin/chromium";

// The flags this machine's chromium needs to start quietly without a network.
export const CHROMIUM_ARGS = [
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

function parseArgs(argv) {
  const out = { wine: false, program: "", out: "", helpers: "" };
  for (let i = 0; i < argv.length; i++) {
    if (argv[i] === "--wine") out.wine = true;
    else if (argv[i] === "--program") out.program = path.resolve(argv[++i]);
    else if (argv[i] === "--out") out.out = path.resolve(argv[++i]);
    else if (argv[i] === "--helpers") out.helpers = path.resolve(argv[++i]);
    else throw new Error(`unknown argument ${argv[i]}`);
  }
  if (!out.program || !out.out) throw new Error("usage: NAME.e2e.mjs --program PATH --out DIR [--wine]");
  return out;
}

/** Sizes as the page formats them (binary units, one decimal). */
export function bytes(n) {
  if (n < 1024) return `${n} B`;
  const units = ["KB", "MB", "GB"];
  let v = n / 1024;
  let u = 0;
  while (v >= 1024 && u < units.length - 1) {
    v /= 1024;
    u++;
  }
  return `${v.toFixed(1)} ${units[u]}`;
}

export function listTree(dir) {
  try {
    return fs.readdirSync(dir, { recursive: true }).join(", ") || "(empty)";
  } catch {
    return "(none)";
  }
}

class Test {
  constructor(name, opt) {
    this.name = name;
    this.opt = opt;
    this.wine = opt.wine;
    this.step = "start";
    this.failures = [];
    this.cleanups = [];
    this.programs = [];
    this.browser = null;
    this.page = null;
    this.consoleErrors = [];
    fs.mkdirSync(opt.out, { recursive: true });
    this.shots = path.join(opt.out, opt.wine ? "screens-win64" : "screens-linux", name);
    fs.rmSync(this.shots, { recursive: true, force: true });
    fs.mkdirSync(this.shots, { recursive: true });
    this.scratch = fs.mkdtempSync(path.join(opt.out, `run-${name}-`));
    // A tag for whatever the test plants where others could see it (the trash, drive C:).
    this.tag = `kv${crypto.randomBytes(3).toString("hex")}`;
    this.wineUser = os.userInfo().username;

    /** @type {NodeJS.ProcessEnv} */
    this.env = { ...process.env, KELVARO_HEADLESS: "1" };
    delete this.env.DISPLAY;
    if (opt.wine) {
      if (!process.env.WINEPREFIX) throw new Error("--wine needs WINEPREFIX");
      // Wine sets LOCALAPPDATA from the prefix's profile whatever the Unix side says.
      this.dataRoot = path.join(process.env.WINEPREFIX, "drive_c", "users", this.wineUser, "AppData", "Local");
      this.env.WINEDEBUG = this.env.WINEDEBUG || "-all";
      this.env.WINEDLLOVERRIDES = this.env.WINEDLLOVERRIDES || "mscoree=;mshtml=";
      // Wine's recycle bin is the Linux user's trash; our entries there are known by their tag.
      delete this.env.XDG_DATA_HOME;
      this.trash = [path.join(os.homedir(), ".local", "share", "Trash")];
    } else {
      this.dataRoot = path.join(this.scratch, "appdata");
      this.env.LOCALAPPDATA = this.dataRoot;
      this.env.TMPDIR = path.join(this.scratch, "tmp");
      this.env.XDG_DATA_HOME = path.join(this.scratch, "xdg");
      // No file manager on the path: opening a folder fails with the system's own text.
      this.env.PATH = path.join(this.scratch, "nobin");
      fs.mkdirSync(this.env.TMPDIR, { recursive: true });
      fs.mkdirSync(this.env.PATH, { recursive: true });
      this.trash = [path.join(this.scratch, "xdg", "Trash")];
    }
    this.dataFolder = path.join(this.dataRoot, "Kelvaro");
    fs.rmSync(this.dataFolder, { recursive: true, force: true });
  }

  check(ok, what) {
    if (!ok) {
      this.failures.push(`${this.step}: ${what}`);
      console.error(`FAIL ${this.step}: ${what}`);
    }
    return ok;
  }

  eq(got, want, what) {
    return this.check(got === want, `${what}: got ${JSON.stringify(got)}, want ${JSON.stringify(want)}`);
  }

  /** Runs fn at the end, after the program has stopped, whatever happened. */
  onCleanup(fn) {
    this.cleanups.push(fn);
  }

  /** A folder for planted files: under the prefix's drive C: with Wine (its path there is
   * returned as `drive`), else in the scratch folder. Removed at the end. */
  plantFolder(sub = "planted") {
    let local;
    let drive;
    if (this.wine) {
      local = path.join(process.env.WINEPREFIX, "drive_c", `kelvaro-e2e-${this.tag}-${sub}`);
      drive = `C:\\kelvaro-e2e-${this.tag}-${sub}`;
    } else {
      local = path.join(this.scratch, sub);
      drive = local;
    }
    fs.mkdirSync(local, { recursive: true });
    this.onCleanup(() => fs.rmSync(local, { recursive: true, force: true }));
    return { local, drive };
  }

  /** Starts the program headless; resolves to { child, url, errFile } once it serves. */
  async startProgram(extraEnv = {}) {
    const p = this.spawnProgram({ ...this.env, ...extraEnv });
    const { child, errFile } = p;
    p.url = await new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error("no KELVARO_URL line within 90 s")), 90000);
      const lines = readline.createInterface({ input: child.stdout });
      lines.on("line", (line) => {
        if (line.startsWith("KELVARO_URL=")) {
          clearTimeout(timer);
          resolve(line.slice("KELVARO_URL=".length));
        }
      });
      child.on("exit", (code) => {
        clearTimeout(timer);
        reject(new Error(`program ended with ${code} before serving: ${fs.readFileSync(errFile, "utf8")}`));
      });
    });
    return p;
  }

  spawnProgram(env) {
    const opt = this.opt;
    const cmd = opt.wine ? "/usr/lib/wine/wine64" : opt.program;
    const argv = opt.wine ? [opt.program] : [];
    // stdout is read for the address; stderr goes to a file so Wine's long-lived helper
    // processes hold no pipe of ours.
    const errFile = path.join(this.scratch, `program-${this.programs.length}.log`);
    const err = fs.openSync(errFile, "a");
    const child = spawn(cmd, argv, { env, stdio: ["ignore", "pipe", err] });
    fs.closeSync(err);
    const p = { child, errFile, url: "", exited: new Promise((resolve) => child.on("exit", (code) => resolve(code))) };
    this.programs.push(p);
    return p;
  }

  /** The program's log so far. */
  log(p) {
    return fs.readFileSync(p.errFile, "utf8");
  }

  /** Resolves to the program's exit status, or to null when it still runs after ms. */
  async exitWithin(p, ms) {
    let timer;
    const late = new Promise((resolve) => (timer = setTimeout(() => resolve(null), ms)));
    const code = await Promise.race([p.exited, late]);
    clearTimeout(timer);
    return code;
  }

  // ---- the program's window, opened by a stand-in browser ----

  /** The folder the program starts its browser on (--user-data-dir), where the stand-in works. */
  get webview() {
    return path.join(this.dataFolder, "webview");
  }

  /** Makes the stand-in browser the one the program finds: on the path natively, installed as
   * Chrome under Wine (started with the desktop shell's rights, so a stand-in shell runs too). */
  async installStandIn() {
    if (this.standInReady) return;
    if (!this.opt.helpers) throw new Error("window tests need --helpers");
    fs.mkdirSync(this.webview, { recursive: true });
    if (this.wine) {
      const chrome = path.join(this.dataRoot, "Google", "Chrome", "Application");
      fs.mkdirSync(chrome, { recursive: true });
      fs.copyFileSync(path.join(this.opt.helpers, "kelvaro_fake_browser.exe"), path.join(chrome, "chrome.exe"));
      this.onCleanup(() => fs.rmSync(path.join(this.dataRoot, "Google"), { recursive: true, force: true }));
      await this.startStandInShell();
    } else {
      const bin = path.join(this.scratch, "browser-bin");
      fs.mkdirSync(bin, { recursive: true });
      fs.copyFileSync(path.join(this.opt.helpers, "kelvaro_fake_browser"), path.join(bin, "chromium"));
      fs.chmodSync(path.join(bin, "chromium"), 0o755);
      this.windowEnv = { PATH: bin, DISPLAY: ":kelvaro-e2e" };
    }
    // Stand-ins told to stay end with the test.
    this.onCleanup(() => fs.existsSync(this.webview) && this.stopStandIns());
    this.standInReady = true;
  }

  /** Under Wine: a stand-in for Explorer, whose token starts the browser. Its window needs a
   * display, and the prefix's desktop takes the display of whichever process starts it first; so
   * the prefix's session (started without one) is ended, and the stand-in starts the next one,
   * under xvfb-run. The tests of this prefix take turns; the next one starts a session of its own. */
  async startStandInShell() {
    const env = { ...this.env };
    const wineserver = (arg) =>
      new Promise((resolve) => spawn("/usr/lib/wine/wineserver", [arg], { env, stdio: "ignore" }).on("exit", resolve));
    await wineserver("-k");
    await wineserver("-w");
    this.onCleanup(async () => {
      await wineserver("-k");
      await wineserver("-w");
    });
    const shell = spawn("xvfb-run", ["-a", "/usr/lib/wine/wine64", path.join(this.opt.helpers, "kelvaro_fake_shell.exe"), "600"], {
      env,
      stdio: ["ignore", "pipe", "ignore"],
      detached: true,
    });
    this.onCleanup(() => {
      try {
        process.kill(-shell.pid, "SIGTERM");
      } catch {
        // gone already
      }
    });
    const out = await new Promise((resolve) => {
      let text = "";
      const timer = setTimeout(() => resolve(text), 90000);
      shell.stdout.on("data", (d) => {
        text += d;
        if (text.includes("ready")) {
          clearTimeout(timer);
          resolve(text);
        }
      });
      shell.on("exit", () => {
        clearTimeout(timer);
        resolve(text);
      });
    });
    if (!out.includes("ready")) throw new Error(`the stand-in desktop shell did not start: ${out}`);
  }

  /** What the stand-in browser does when the program starts it: "load" hands the page to the test
   * (as to a browser already running), "noload" does not; "exit" ends at once, "stay" runs until
   * stopStandIns(). */
  standIn(mode) {
    fs.writeFileSync(path.join(this.webview, "standin.mode"), mode);
    fs.rmSync(path.join(this.webview, "standin.stop"), { force: true });
  }

  stopStandIns() {
    fs.writeFileSync(path.join(this.webview, "standin.stop"), "");
  }

  /** Starts the program in window mode (it starts the stand-in browser); does not wait. */
  startWindowed() {
    /** @type {NodeJS.ProcessEnv} */
    const env = { ...this.env, ...(this.windowEnv || {}) };
    delete env.KELVARO_HEADLESS;
    return this.spawnProgram(env);
  }

  /** Each start of the stand-in so far: its arguments, by process id. */
  standInStarts() {
    if (!fs.existsSync(this.webview)) return [];
    return fs
      .readdirSync(this.webview)
      .filter((n) => /^args-\d+\.txt$/.test(n))
      .map((n) => ({ id: n.slice(5, -4), args: fs.readFileSync(path.join(this.webview, n), "utf8").split("\n").filter(Boolean) }));
  }

  /** Waits for an address the stand-in handed over that was not taken yet; answers it as given
   * and as this machine's browser opens it (a Windows file's path under Wine's drive C:). */
  async handedOver(ms = 90000) {
    this.taken = this.taken || new Set();
    const end = Date.now() + ms;
    for (;;) {
      const names = fs.existsSync(this.webview) ? fs.readdirSync(this.webview).filter((n) => /^open-\d+\.url$/.test(n)) : [];
      const fresh = names.find((n) => !this.taken.has(n));
      if (fresh) {
        this.taken.add(fresh);
        const given = fs.readFileSync(path.join(this.webview, fresh), "utf8").trim();
        return { given, local: this.localFileUrl(given) };
      }
      if (Date.now() > end) throw new Error(`the stand-in browser handed no page over within ${ms} ms`);
      await new Promise((r) => setTimeout(r, 100));
    }
  }

  /** A file URL as the program wrote it, as a file URL of this machine. */
  localFileUrl(url) {
    if (!this.wine) return url;
    const m = /^file:\/\/\/([A-Za-z]):\/(.*)$/.exec(url);
    if (!m) throw new Error(`not a Windows file URL: ${url}`);
    const root = m[1].toLowerCase() === "z" ? "" : path.join(process.env.WINEPREFIX, `drive_${m[1].toLowerCase()}`);
    return `file://${root}/${m[2]}`;
  }

  /** The local path of a file URL. */
  filePath(url) {
    return decodeURIComponent(new URL(this.localFileUrl(url)).pathname);
  }

  /** Opens a handed-over address in a browser window of its own (a context: its own session
   * storage); resolves to the page once the session is open and the first screen shown. */
  async openHandedOver(url) {
    const browser = await this.launchBrowser();
    const context = await browser.newContext({ viewport: { width: 1200, height: 800 }, locale: "zh-CN" });
    const page = await context.newPage();
    page.on("console", (m) => m.type() === "error" && this.consoleErrors.push(m.text()));
    page.on("pageerror", (e) => this.consoleErrors.push(String(e)));
    page.setDefaultTimeout(30000);
    await page.goto(url);
    await page.getByRole("tablist").waitFor();
    return page;
  }

  /** Stops a program as Ctrl+C would and answers its exit status. */
  async stopProgram(p) {
    if (p.child.exitCode !== null || p.child.signalCode !== null) return p.child.exitCode;
    const ended = new Promise((resolve) => p.child.on("exit", (code) => resolve(code)));
    // Its pages' requests in flight now fail by the test's own doing, not the page's.
    p.stopping = true;
    p.child.kill("SIGINT");
    const timer = setTimeout(() => p.child.kill("SIGKILL"), 60000);
    const code = await ended;
    clearTimeout(timer);
    return code;
  }

  async launchBrowser() {
    if (!this.browser) this.browser = await chromium.launch({ executablePath: CHROMIUM, headless: true, args: CHROMIUM_ARGS });
    return this.browser;
  }

  /** Starts the program (unless one runs) and opens its page in a 1200×800 window; resolves to
   * the page once the session is open and the first screen is shown (or once `waitFor` has
   * seen what it waits for).
   * @param {{ waitFor?: (page: import("playwright-core").Page) => Promise<unknown> }} [options] */
  async open({ waitFor } = {}) {
    const p = this.programs.find((x) => x.child.exitCode === null && x.url) || (await this.startProgram());
    const browser = await this.launchBrowser();
    const context = await browser.newContext({ viewport: { width: 1200, height: 800 }, locale: "zh-CN" });
    const page = await context.newPage();
    page.on("console", (m) => {
      if (m.type() !== "error") return;
      if (p.stopping && m.text().startsWith("Failed to load resource")) return;
      this.consoleErrors.push(m.text());
    });
    page.on("pageerror", (e) => this.consoleErrors.push(String(e)));
    page.setDefaultTimeout(30000);
    await page.goto(p.url);
    if (waitFor) await waitFor(page);
    else await page.getByRole("tablist").waitFor();
    this.page = page;
    this.url = p.url;
    return page;
  }

  async shot(name, page = this.page) {
    await page.screenshot({ path: path.join(this.shots, `${name}.png`), fullPage: true, animations: "disabled" });
  }

  async text(loc) {
    return (await loc.innerText()).trim();
  }

  /** The Windows path of a file in the scratch folder as the program sees it. */
  programPath(local) {
    if (!this.wine) return local;
    return `Z:${local.replaceAll("/", "\\")}`;
  }
}

/** Runs one browser test: exits 1 with the failures (and the program's log) or 0. */
export async function e2e(name, body) {
  const t = new Test(name, parseArgs(process.argv.slice(2)));
  try {
    await body(t);
    const errors = t.consoleErrors.filter((e) => !e.includes("401"));
    t.step = "end";
    t.check(errors.length === 0, `no script errors: ${errors.join(" | ")}`);
  } catch (e) {
    t.failures.push(`${t.step}: ${e && e.stack ? e.stack : e}`);
    console.error(`FAIL ${t.step}: ${e && e.stack ? e.stack : e}`);
  } finally {
    if (t.browser) await t.browser.close().catch(() => {});
    for (const p of t.programs) {
      const code = await t.stopProgram(p);
      if (code !== 0) t.failures.push(`program ended with ${code}`);
      if (t.failures.length) console.error(fs.readFileSync(p.errFile, "utf8"));
    }
    for (const fn of t.cleanups.reverse()) {
      try {
        await fn();
      } catch (e) {
        console.error(`clean-up: ${e}`);
      }
    }
    // Recycled entries in a shared trash are ours only by their tagged names.
    for (const tr of t.trash) {
      for (const sub of ["files", "info"]) {
        const dir = path.join(tr, sub);
        if (!fs.existsSync(dir)) continue;
        for (const n of fs.readdirSync(dir)) if (n.startsWith(t.tag)) fs.rmSync(path.join(dir, n), { force: true });
      }
    }
    if (t.wine) fs.rmSync(t.dataFolder, { recursive: true, force: true });
    fs.rmSync(t.scratch, { recursive: true, force: true });
  }
  if (t.failures.length) {
    console.error(`${t.failures.length} failure(s)`);
    process.exit(1);
  }
  console.log(`${name} browser test passed; screenshots in ${t.shots}`);
}
