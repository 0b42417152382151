#!/usr/bin/env node
// Drives the real program through its page in Debian's chromium: scan a planted tree, clean part
// of it into the recycle bin and part permanently, find both cleanups and their files in the
// history with the right totals, keep a setting across a reload, and show failed calls' texts.
// Saves a screenshot of each screen into the output folder.
//
// Usage: page.e2e.mjs --program PATH --out DIR [--wine]
//   --wine: PATH is Kelvaro.exe, run under Wine with the prefix named by WINEPREFIX.
import { spawn } from "node:child_process";
import crypto from "node:crypto";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import readline from "node:readline";
import { chromium } from "playwright-core";

const CHROMIUM = process.env.KELVARO_CHROMIUM || "/usr/bin/chromium";

function args() {
  const a = process.argv.slice(2);
  const out = { wine: false, program: "", out: "" };
  for (let i = 0; i < a.length; i++) {
    if (a[i] === "--wine") out.wine = true;
    else if (a[i] === "--program") out.program = path.resolve(a[++i]);
    else if (a[i] === "--out") out.out = path.resolve(a[++i]);
    else throw new Error(`unknown argument ${a[i]}`);
  }
  if (!out.program || !out.out) throw new Error("usage: page.e2e.mjs --program PATH --out DIR [--wine]");
  return out;
}

const opt = args();
const failures = [];
let step = "start";
function check(ok, what) {
  if (!ok) {
    failures.push(`${step}: ${what}`);
    console.error(`FAIL ${step}: ${what}`);
  }
}
function eq(got, want, what) {
  check(got === want, `${what}: got ${JSON.stringify(got)}, want ${JSON.stringify(want)}`);
}

// Sizes and texts formatted as the page does (binary units, one decimal).
function bytes(n) {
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

// ---- Scratch folders -------------------------------------------------------------------------
fs.mkdirSync(opt.out, { recursive: true });
const shots = path.join(opt.out, opt.wine ? "screens-win64" : "screens-linux");
fs.rmSync(shots, { recursive: true, force: true });
fs.mkdirSync(shots, { recursive: true });
const scratch = fs.mkdtempSync(path.join(opt.out, "run-"));
const tag = `kv${crypto.randomBytes(3).toString("hex")}`;

// The classification rules look at folder names; a planted tree below a folder called temp,
// tmp, cache or logs would change every file's category. Plant where no such folder lies above.
const ruleFolder = /[\\/](te?mp|caches?|logs?|inetcache|\$recycle\.bin|recycler)([\\/]|$)/i;
let plantLocal;
let plantDrive;
let plantHome = ""; // a folder of our own under $HOME, when the build tree could not be used
let wineUser = os.userInfo().username;
if (opt.wine) {
  if (!process.env.WINEPREFIX) throw new Error("--wine needs WINEPREFIX");
  plantLocal = path.join(process.env.WINEPREFIX, "drive_c", `kelvaro-e2e-${tag}`);
  plantDrive = `C:\\kelvaro-e2e-${tag}`;
} else {
  if (ruleFolder.test(scratch)) plantHome = fs.mkdtempSync(path.join(os.homedir(), "kelvaro-e2e-"));
  plantLocal = path.join(plantHome || scratch, "planted");
  plantDrive = plantLocal;
}

const same = crypto.randomBytes(64000);
const planted = {
  [`temp/${tag}-setup.tmp`]: 300000,
  [`temp/${tag}-session.tmp`]: 200000,
  [`logs/${tag}-app.log`]: 150000,
  [`logs/${tag}-trace.log`]: 120000,
  [`cache/${tag}-thumbs.cache`]: 90000,
  [`temp/${tag}-copy1.bak`]: same,
  [`cache/${tag}-copy2.bak`]: same,
  [`keep/${tag}-notes.txt`]: 5000,
};
// Enough small logs for a second page of files (50 a page).
for (let i = 0; i < 55; i++) planted[`logs/many/${tag}-m${String(i).padStart(2, "0")}.log`] = 1000 + i;
const sizeOf = {};
for (const [rel, what] of Object.entries(planted)) {
  const file = path.join(plantLocal, ...rel.split("/"));
  fs.mkdirSync(path.dirname(file), { recursive: true });
  const data = typeof what === "number" ? crypto.randomBytes(what) : what;
  fs.writeFileSync(file, data);
  sizeOf[path.basename(file)] = data.length;
}
const localOf = (name) => {
  const rel = Object.keys(planted).find((r) => r.endsWith(`/${name}`));
  return path.join(plantLocal, ...rel.split("/"));
};

// Where the program keeps its data and where recycled files land.
let dataRoot;
let trash;
const env = { ...process.env, KELVARO_HEADLESS: "1" };
delete env.DISPLAY;
if (opt.wine) {
  // Wine sets LOCALAPPDATA from the prefix's profile whatever the Unix side says.
  dataRoot = path.join(process.env.WINEPREFIX, "drive_c", "users", wineUser, "AppData", "Local");
  env.WINEDEBUG = env.WINEDEBUG || "-all";
  env.WINEDLLOVERRIDES = env.WINEDLLOVERRIDES || "mscoree=;mshtml=";
  // Wine's recycle bin is the Linux user's trash; our entries there are known by their tag.
  delete env.XDG_DATA_HOME;
  trash = [path.join(os.homedir(), ".local", "share", "Trash")];
} else {
  dataRoot = path.join(scratch, "appdata");
  env.LOCALAPPDATA = dataRoot;
  env.TMPDIR = path.join(scratch, "tmp");
  env.XDG_DATA_HOME = path.join(scratch, "xdg");
  // No file manager on the path: opening the data folder fails with the system's own text.
  env.PATH = path.join(scratch, "nobin");
  fs.mkdirSync(env.TMPDIR, { recursive: true });
  fs.mkdirSync(env.PATH, { recursive: true });
  trash = [path.join(scratch, "xdg", "Trash")];
}
const dataFolder = path.join(dataRoot, "Kelvaro");
fs.rmSync(dataFolder, { recursive: true, force: true });

function listTree(dir) {
  try {
    return fs.readdirSync(dir, { recursive: true }).join(", ") || "(empty)";
  } catch {
    return "(none)";
  }
}

function trashed(name) {
  return trash.some((t) => fs.existsSync(path.join(t, "files", name)));
}

// ---- The program -----------------------------------------------------------------------------
function startProgram() {
  const cmd = opt.wine ? "/usr/lib/wine/wine64" : opt.program;
  const argv = opt.wine ? [opt.program] : [];
  // stdout is read for the address; stderr goes to a file so Wine's long-lived helper processes
  // hold no pipe of ours.
  const errFile = path.join(scratch, "program.log");
  const err = fs.openSync(errFile, "a");
  const child = spawn(cmd, argv, { env, stdio: ["ignore", "pipe", err] });
  fs.closeSync(err);
  const url = new Promise((resolve, reject) => {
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
  return { child, url, errFile };
}

async function stopProgram(p) {
  if (p.child.exitCode !== null) return p.child.exitCode;
  const ended = new Promise((resolve) => p.child.on("exit", (code) => resolve(code)));
  p.child.kill("SIGINT");
  const timer = setTimeout(() => p.child.kill("SIGKILL"), 60000);
  const code = await ended;
  clearTimeout(timer);
  return code;
}

// ---- The test --------------------------------------------------------------------------------
const program = startProgram();
let browser;
try {
  const url = await program.url;
  browser = await chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: [
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
  });
  const context = await browser.newContext({ viewport: { width: 1200, height: 800 }, locale: "zh-CN" });
  const page = await context.newPage();
  const consoleErrors = [];
  page.on("console", (m) => m.type() === "error" && consoleErrors.push(m.text()));
  page.on("pageerror", (e) => consoleErrors.push(String(e)));
  page.setDefaultTimeout(30000);
  const shot = (name) => page.screenshot({ path: path.join(shots, `${name}.png`), fullPage: true, animations: "disabled" });
  const text = async (loc) => (await loc.innerText()).trim();

  step = "open";
  await page.goto(url);
  await page.getByRole("heading", { name: "垃圾清理" }).waitFor();
  check(!page.url().includes("launch="), "the launch token left the address bar");
  // The icon font came through the program's sealed files and its Content-Security-Policy.
  const iconFont = await page.evaluate(async () => {
    await document.fonts.ready;
    return [...document.fonts].some((f) => f.family.includes("Font Awesome") && f.status === "loaded");
  });
  check(iconFont, "the icon font is loaded");

  step = "scan";
  const drives = page.getByRole("textbox", { name: "驱动器或文件夹" });
  await drives.fill(plantDrive);
  await shot("01-scan-form");
  // Started from the keyboard: Enter in the form.
  await drives.press("Enter");
  const results = page.getByRole("region", { name: "扫描结果" });
  await results.waitFor({ timeout: 120000 });
  const recorded = Object.entries(sizeOf).filter(([n]) => !n.endsWith("notes.txt"));
  const recordedBytes = recorded.reduce((n, [, s]) => n + s, 0);
  const summary = await text(results);
  check(summary.includes(`找到文件\n${recorded.length}`), `summary counts ${recorded.length} files: ${summary}`);
  check(summary.includes(bytes(recordedBytes)), `summary shows ${bytes(recordedBytes)}: ${summary}`);
  const dup = page.getByRole("region", { name: "重复文件" });
  check((await text(dup)).includes("1 组"), "one duplicate group is shown");
  await page.locator(`table[data-showing=":0"]`).waitFor();
  await shot("02-scan-results");

  // Files of one category, read from the table's rows.
  // Rows of one category ("" for all) and page, once they are on screen.
  const showing = (key) => page.locator(`table[data-showing="${key}"]`).waitFor();
  async function listed() {
    const rows = page.locator("tr[data-path]");
    await rows.first().waitFor();
    return rows.evaluateAll((els) => els.map((e) => e.getAttribute("data-path")));
  }
  const base = (p) => p.split(/[\\/]/).pop();

  step = "page through all files";
  await showing(":0");
  const pager = page.getByText(/第 \d+ \/ \d+ 页/).first();
  eq(await text(pager), "第 1 / 2 页", "two pages");
  eq(await page.locator("tr[data-path]").count(), 50, "a full first page");
  await page.getByRole("button", { name: "下一页" }).first().click();
  await showing(":1");
  const second = await listed();
  eq(second.length, recorded.length - 50, "the rest on the second page");
  eq(base(second[second.length - 1]), `${tag}-m00.log`, "the smallest file last");
  await page.getByRole("button", { name: "上一页" }).first().click();
  await showing(":0");

  step = "recycle the temp category";
  await page.locator('[data-category="temp"]').click();
  await showing("temp:0");
  const tempPaths = await listed();
  const tempNames = tempPaths.map(base);
  check(tempNames.includes(`${tag}-setup.tmp`) && tempNames.includes(`${tag}-session.tmp`), `temp lists ${tempNames}`);
  const tempBytes = tempNames.reduce((n, x) => n + sizeOf[x], 0);
  await page.getByRole("button", { name: "选择本类全部" }).click();
  await page.getByText(`已选 ${tempNames.length} 个文件，共 ${bytes(tempBytes)}`).waitFor();
  await page.getByRole("toolbar").getByRole("button", { name: "移到回收站" }).click();
  const confirmText = await text(page.getByTestId("confirm-text"));
  eq(
    confirmText,
    `将把 ${tempNames.length} 个文件（共 ${bytes(tempBytes)}）移到回收站，之后可以从回收站还原。`,
    "confirmation",
  );
  await shot("03-confirm");
  await page.getByRole("dialog").getByRole("button", { name: "移到回收站" }).click();
  const cleanResult = page.getByTestId("clean-result");
  await cleanResult.waitFor();
  const r1 = await text(cleanResult);
  check(r1.includes("已移到回收站") && r1.includes(`删除 ${tempNames.length} 个文件，释放 ${bytes(tempBytes)}`), `result: ${r1}`);
  await shot("04-clean-result");
  for (const n of tempNames) {
    check(!fs.existsSync(localOf(n)), `${n} left its folder`);
    check(trashed(n), `${n} is in the recycle bin (${trash.map((t) => `${t}: ${listTree(t)}`).join("; ")})`);
  }
  check((await page.locator("tr[data-path]").filter({ hasText: "已清理" }).count()) === tempNames.length, "cleaned rows are marked");

  step = "delete one log file permanently";
  await page.locator('[data-category="log"]').click();
  await showing("log:0");
  const logNames = (await listed()).map(base);
  eq(logNames[0], `${tag}-app.log`, "largest log first");
  await page.getByRole("checkbox", { name: `选择 ${tag}-app.log` }).check();
  await page.getByText(`已选 1 个文件，共 ${bytes(150000)}`).waitFor();
  await page.getByRole("toolbar").getByRole("button", { name: "永久删除" }).click();
  eq(await text(page.getByTestId("confirm-text")), `将永久删除 1 个文件（共 ${bytes(150000)}），删除后无法恢复。`, "confirmation");
  await page.getByRole("dialog").getByRole("button", { name: "永久删除" }).click();
  await page.getByText("已永久删除").waitFor();
  check((await text(cleanResult)).includes(`删除 1 个文件，释放 ${bytes(150000)}`), "permanent result");
  check(!fs.existsSync(localOf(`${tag}-app.log`)), "app.log is gone");
  check(!trashed(`${tag}-app.log`), "app.log did not go to the recycle bin");
  check(fs.existsSync(localOf(`${tag}-trace.log`)), "trace.log stays");
  check(fs.existsSync(localOf(`${tag}-notes.txt`)), "notes.txt stays");

  step = "history";
  await page.getByRole("tab", { name: "清理历史" }).click();
  const rows = page.locator("tr[data-task]");
  await rows.nth(1).waitFor();
  eq(await rows.count(), 2, "two cleanups listed");
  const freed = tempBytes + 150000;
  eq(await text(page.getByTestId("total-freed")), bytes(freed), "all-time figure");
  eq(await text(page.getByTestId("today-freed")), bytes(freed), "today's figure");
  eq(await text(page.getByTestId("task-count")), "2", "task count");
  const month = page.locator("g[data-month]");
  eq(await month.count(), 1, "one month in the chart");
  check((await month.locator("text").first().textContent()) === bytes(freed), "the month's bar shows the total");
  await shot("05-history");
  const recycleRow = rows.filter({ hasText: "垃圾清理（回收站）" });
  check((await text(recycleRow)).includes(bytes(tempBytes)), "the recycle task's bytes");
  await recycleRow.getByRole("button", { name: "查看文件" }).click();
  const fileRows = page.locator("tr[data-file]");
  await fileRows.first().waitFor();
  const historyNames = await fileRows.evaluateAll((els) => els.map((e) => e.getAttribute("data-file")));
  eq(JSON.stringify([...historyNames].sort()), JSON.stringify([...tempNames].sort()), "the task's files");
  const firstRow = await text(fileRows.first());
  check(firstRow.includes(`${tag}-setup.tmp`) && firstRow.includes(bytes(300000)), `largest first with its full path: ${firstRow}`);
  check(firstRow.includes(plantDrive), `full path shown: ${firstRow}`);
  await shot("06-task-files");
  const deleteRow = rows.filter({ hasText: "垃圾清理（永久删除）" });
  check((await text(deleteRow)).includes(bytes(150000)), "the permanent task's bytes");

  step = "settings survive a reload";
  await page.getByRole("tab", { name: "设置" }).click();
  await page.getByRole("radio", { name: "永久删除（无法恢复）" }).check();
  await page.getByRole("button", { name: "保存设置" }).click();
  await page.getByText("设置已保存。").waitFor();
  await shot("07-settings");
  await page.reload();
  await page.getByRole("tab", { name: "设置" }).click();
  check(await page.getByRole("radio", { name: "永久删除（无法恢复）" }).isChecked(), "the deletion mode was kept");

  step = "small window";
  await page.setViewportSize({ width: 960, height: 640 });
  for (const tab of ["垃圾清理", "清理历史"]) {
    await page.getByRole("tab", { name: tab }).click();
    const overflow = await page.evaluate(() => {
      const main = document.querySelector("main");
      return [document.documentElement.scrollWidth, main ? main.scrollWidth - main.clientWidth : 0];
    });
    check(overflow[0] <= 960 && overflow[1] <= 0, `${tab} fits 960 px: ${overflow}`);
  }
  await shot("08-small-window");

  step = "failed calls";
  if (!opt.wine) {
    await page.getByRole("button", { name: "打开数据文件夹" }).click();
    const alert = page.getByRole("alert").filter({ hasText: "操作失败" });
    await alert.waitFor();
    check((await text(alert)).includes('exec: "xdg-open": No such file or directory'), `file manager error: ${await text(alert)}`);
    await shot("09-error-open-folder");
  }
  // A second window with the spent launch address gets no session: the program's refusal is shown.
  const stranger = await browser.newContext({ viewport: { width: 960, height: 640 } });
  const other = await stranger.newPage();
  await other.goto(url);
  const refused = other.getByRole("alert");
  await refused.waitFor();
  const refusedText = await text(refused);
  check(refusedText.includes("无法连接到 Kelvaro") && refusedText.includes("launch token is invalid or already used"), refusedText);
  await other.screenshot({ path: path.join(shots, "10-error-session.png") });
  await stranger.close();

  if (!opt.wine) {
    // A long scan shows its progress and stops when cancelled.
    step = "cancel a scan";
    await page.getByRole("tab", { name: "垃圾清理" }).click();
    await drives.fill("/usr");
    await page.getByRole("button", { name: "开始扫描" }).click();
    const cancel = page.getByRole("button", { name: "取消扫描" });
    await cancel.waitFor();
    await page.getByRole("region", { name: "扫描进度" }).waitFor();
    await shot("11-scan-progress");
    await cancel.click();
    await page.getByText("扫描已取消，之前的结果不再显示。").waitFor();
    check(await page.getByRole("button", { name: "开始扫描" }).isEnabled(), "a new scan can start");
  }

  check(consoleErrors.filter((e) => !e.includes("401")).length === 0, `no script errors: ${consoleErrors.join(" | ")}`);
} catch (e) {
  failures.push(`${step}: ${e && e.stack ? e.stack : e}`);
  console.error(`FAIL ${step}: ${e && e.stack ? e.stack : e}`);
} finally {
  if (browser) await browser.close().catch(() => {});
  const code = await stopProgram(program);
  if (code !== 0) failures.push(`program ended with ${code}`);
  if (failures.length) console.error(fs.readFileSync(program.errFile, "utf8"));
  // Recycled entries in a shared trash are ours only by their tagged names.
  for (const t of trash) {
    for (const sub of ["files", "info"]) {
      const dir = path.join(t, sub);
      if (!fs.existsSync(dir)) continue;
      for (const n of fs.readdirSync(dir)) if (n.startsWith(tag)) fs.rmSync(path.join(dir, n), { force: true });
    }
  }
  fs.rmSync(plantLocal, { recursive: true, force: true });
  if (plantHome) fs.rmSync(plantHome, { recursive: true, force: true });
  if (opt.wine) fs.rmSync(dataFolder, { recursive: true, force: true });
  fs.rmSync(scratch, { recursive: true, force: true });
}

if (failures.length) {
  console.error(`${failures.length} failure(s)`);
  process.exit(1);
}
console.log(`page browser test passed; screenshots in ${shots}`);
