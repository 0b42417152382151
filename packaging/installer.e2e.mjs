#!/usr/bin/env node
// Kelvaro as Windows users install it, under Wine in a prefix made afresh for each run. Two
// releases are made with a test publisher of the test's own, one version apart. The older one is
// installed silently: its program is in Program Files, its Start-menu shortcut and its uninstall
// entry are there, and the program started from Program Files serves its dashboard. Pointed at a
// local server that serves the newer release's update.json, it offers the new version with the
// release's size, downloads it, and accepts it as signed by its own publisher; the update script
// puts it in place. The newer installer then upgrades in place, keeping the history database
// (the update address, a setting, is still there); the older installer refuses to downgrade;
// uninstalling leaves nothing in Program Files, no shortcut and no entry, and keeps the data
// folder.
//
// What Wine cannot show: its installer puts a per-machine shortcut in the user's Start menu (so
// both are accepted), writes no DisplayIcon and no computed EstimatedSize in the uninstall entry
// (the product's icon is checked where Windows' "Apps & features" also reads it, and the size is
// the installer's ARPSIZE), deletes no wildcard in RemoveFile (the self-update's files are named
// outright as well), logs no launch condition's message in quiet mode (release_test.sh checks
// the message in the package), and accepts any Authenticode chain (the publisher pinning still
// compares the signers).
//
// Usage: installer.e2e.mjs --work DIR --current VERSION EXE --previous VERSION EXE --icon ICO
import { spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const top = path.dirname(here);
const WINE = "/usr/lib/wine/wine64";
const WINESERVER = "/usr/lib/wine/wineserver";

function parseArgs(argv) {
  const a = {};
  for (let i = 0; i < argv.length; i++) {
    if (argv[i] === "--work") a.work = path.resolve(argv[++i]);
    else if (argv[i] === "--current") a.current = { version: argv[++i], exe: path.resolve(argv[++i]) };
    else if (argv[i] === "--previous") a.previous = { version: argv[++i], exe: path.resolve(argv[++i]) };
    else if (argv[i] === "--icon") a.icon = path.resolve(argv[++i]);
    else throw new Error(`unknown argument ${argv[i]}`);
  }
  if (!a.work || !a.current || !a.previous || !a.icon) throw new Error("usage: installer.e2e.mjs --work DIR --current V EXE --previous V EXE --icon ICO");
  return a;
}
const args = parseArgs(process.argv.slice(2));
const work = args.work;
const prefix = path.join(work, "wineprefix");

function run(cmd, argv, opts = {}) {
  const r = spawnSync(cmd, argv, { encoding: "utf8", maxBuffer: 64 << 20, ...opts });
  if (r.error) throw r.error;
  return r;
}
function must(cmd, argv, opts = {}) {
  const r = run(cmd, argv, opts);
  if (r.status !== 0) throw new Error(`${cmd} ${argv.join(" ")} failed (${r.status}):\n${r.stdout}\n${r.stderr}`);
  return r;
}

// A fresh prefix: the last run's session is ended and its folder removed (both are this test's).
const wineEnv = { ...process.env, WINEPREFIX: prefix, WINEDEBUG: "-all" };
if (fs.existsSync(prefix)) run(WINESERVER, ["-k"], { env: wineEnv });
fs.rmSync(work, { recursive: true, force: true });
fs.mkdirSync(work, { recursive: true });
must("bash", [path.join(top, "cmake", "wine-prefix.sh"), prefix]);
process.env.WINEPREFIX = prefix;

const programFolder = path.join(prefix, "drive_c", "Program Files", "Kelvaro");
const installedExe = path.join(programFolder, "Kelvaro.exe");
// The harness starts --program under Wine: the installed one, by its path in the prefix.
process.argv.splice(2, process.argv.length, "--program", installedExe, "--out", path.join(work, "out"), "--wine");
const { bytes, e2e } = await import("../frontend/e2e/harness.mjs");

// ---- the test publisher and the two releases

function makePublisher() {
  const pki = path.join(work, "pki");
  must("bash", [path.join(here, "test-publisher.sh"), pki]);
  return {
    KELVARO_SIGN_PKCS12: path.join(pki, "publisher.p12"),
    KELVARO_SIGN_PASSWORD_FILE: path.join(pki, "password"),
    KELVARO_SIGN_CAFILE: path.join(pki, "root.crt"),
  };
}

function makeRelease(which, url, signing) {
  const out = path.join(work, `release-${which.version}`);
  const env = { ...process.env, ...signing };
  delete env.KELVARO_SIGN_PASSWORD;
  if (url) env.KELVARO_RELEASE_URL = url;
  else delete env.KELVARO_RELEASE_URL;
  must("bash", [path.join(here, "make-release.sh"), which.version, which.exe, args.icon, out], { env });
  const name = `Kelvaro-${which.version}-x64`;
  const msi = path.join(out, `${name}.msi`);
  const props = must("msiinfo", ["export", msi, "Property"]).stdout;
  const productCode = /^ProductCode\t(\{[0-9A-F-]+\})$/m.exec(props)?.[1];
  if (!productCode) throw new Error(`no ProductCode in ${msi}`);
  return { ...which, out, msi, exe: path.join(out, `${name}.exe`), name, productCode };
}

// ---- Wine's installer and registry

const winPath = (local) => `Z:${local.replaceAll("/", "\\")}`;
function msiexec(t, argv, log) {
  const r = run(WINE, ["msiexec", ...argv, "/qn", "/l*v", winPath(log)], {
    env: { ...t.env, WINEDLLOVERRIDES: process.env.WINEDLLOVERRIDES || "mscoree=;mshtml=;winemenubuilder.exe=d" },
  });
  return r.status;
}
const UNINSTALL = "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
/** The values of a registry key as { name: data }, or null when the key is absent. */
function regValues(t, key) {
  const r = run(WINE, ["reg", "query", key], { env: t.env });
  if (r.status !== 0) return null;
  const values = {};
  for (const line of r.stdout.split(/\r?\n/)) {
    const m = /^\s{4}(\S.*?)\s{4}(REG_\w+)\s{4}(.*)$/.exec(line) || /^\s{4}(\S.*?)\s{4}(REG_\w+)$/.exec(line);
    if (m) values[m[1]] = m[3] ?? "";
  }
  return values;
}
/** The product's published key under Installer\Products (Windows reads its icon there too). */
function publishedProduct(t, productCode) {
  const hex = productCode.replace(/[{}-]/g, "");
  const rev = (s) => [...s].reverse().join("");
  // The "packed" form: the first three groups reversed whole, the rest reversed in pairs.
  const parts = [hex.slice(0, 8), hex.slice(8, 12), hex.slice(12, 16)].map(rev);
  for (let i = 16; i < 32; i += 2) parts.push(rev(hex.slice(i, i + 2)));
  return regValues(t, `HKLM\\Software\\Classes\\Installer\\Products\\${parts.join("")}`);
}
const startMenus = (t) => [
  path.join(prefix, "drive_c", "ProgramData", "Microsoft", "Windows", "Start Menu", "Programs"),
  path.join(prefix, "drive_c", "users", t.wineUser, "AppData", "Roaming", "Microsoft", "Windows", "Start Menu", "Programs"),
];
const shortcutPresent = (t) => startMenus(t).some((d) => fs.existsSync(path.join(d, "Kelvaro.lnk")));
const sameFile = (a, b) => fs.existsSync(a) && fs.existsSync(b) && fs.readFileSync(a).equals(fs.readFileSync(b));
const wait = (ms) => new Promise((r) => setTimeout(r, ms));

await e2e("installer", async (t) => {
  t.step = "releases";
  const server = http.createServer((req, res) => {
    const file = current && path.join(current.out, path.basename(decodeURIComponent(req.url)));
    if (!current || !["/update.json", `/${current.name}.exe`].includes(req.url) || !fs.existsSync(file)) {
      res.writeHead(404);
      res.end();
      return;
    }
    res.writeHead(200, { "Content-Length": fs.statSync(file).size });
    fs.createReadStream(file).pipe(res);
  });
  let current = null;
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  t.onCleanup(() => new Promise((resolve) => server.close(resolve)));
  const base = `http://127.0.0.1:${server.address().port}`;
  const signing = makePublisher();
  // The publisher's key is for this run only.
  t.onCleanup(() => fs.rmSync(path.join(work, "pki"), { recursive: true, force: true }));
  const previous = makeRelease(args.previous, "", signing);
  current = makeRelease(args.current, base, signing);
  // Whatever the update script restarted runs in this prefix: ended with it.
  t.onCleanup(() => run(WINESERVER, ["-k"], { env: wineEnv }));

  t.step = "install";
  t.eq(msiexec(t, ["/i", winPath(previous.msi)], path.join(work, "install.log")), 0, "msiexec /i exit status");
  t.check(sameFile(installedExe, previous.exe), "Program Files\\Kelvaro\\Kelvaro.exe is the release's signed program");
  t.check(shortcutPresent(t), "the Start-menu shortcut Kelvaro.lnk");
  const entry = regValues(t, `${UNINSTALL}\\${previous.productCode}`);
  if (t.check(entry !== null, "the uninstall entry")) {
    t.eq(entry.DisplayName, "Kelvaro", "DisplayName");
    t.eq(entry.Publisher, "Kelvaro", "Publisher");
    t.eq(entry.DisplayVersion, previous.version, "DisplayVersion");
    t.eq(entry.InstallLocation, "C:\\Program Files\\Kelvaro\\", "InstallLocation");
    t.eq(entry.Size, String(Math.ceil(fs.statSync(previous.exe).size / 1024)), "Size (KiB)");
    t.check((entry.UninstallString || "").includes(previous.productCode), `UninstallString: ${entry.UninstallString}`);
  }
  const published = publishedProduct(t, previous.productCode);
  const icon = published?.ProductIcon || "";
  const iconLocal = /^C:\\/i.test(icon) ? path.join(prefix, "drive_c", ...icon.slice(3).split("\\")) : "";
  t.check(iconLocal !== "" && sameFile(iconLocal, args.icon), `the product's icon is the program's: ${icon}`);

  t.step = "installed program";
  const page = await t.open();
  await page.getByRole("heading", { name: "系统概览" }).waitFor();
  await page.getByTestId("os").waitFor();
  t.check((await t.text(page.getByTestId("os"))).includes("Windows"), "the dashboard shows the system");
  const started = t.programs.at(-1);
  await page.getByRole("tab", { name: "软件更新" }).click();
  await page.getByText(`Kelvaro ${previous.version}`).waitFor();
  await t.shot("01-installed");

  t.step = "update check";
  await page.getByRole("textbox", { name: "更新描述地址" }).fill(`${base}/update.json`);
  await page.getByRole("button", { name: "检查更新" }).click();
  await page.getByTestId("update-verdict").waitFor();
  t.eq(await t.text(page.getByTestId("update-verdict")), `有新版本 ${current.version} 可用。`, "the new version is offered");
  t.eq(await t.text(page.getByTestId("update-size")), bytes(fs.statSync(current.exe).size), "with the release's size");
  await t.shot("02-update-offered");

  t.step = "self-update";
  // The download is checked against the description's size and SHA-256; the install against the
  // running program's publisher, which signed both releases.
  await page.getByRole("button", { name: "下载更新" }).click();
  await page.getByTestId("update-downloaded").waitFor({ timeout: 120000 });
  await page.getByRole("button", { name: "安装并重启" }).click();
  await page.getByRole("dialog").getByRole("button", { name: "安装" }).click();
  const outcome = await Promise.race([
    page.getByTestId("update-handed-over").waitFor({ timeout: 60000 }).then(() => ""),
    page.locator("[data-error-text]").waitFor({ timeout: 60000 }).then(() => t.text(page.locator("[data-error-text]"))),
  ]);
  t.eq(outcome, "", "the update signed by the same publisher is accepted");
  await t.shot("03-update-handed-over");
  // The page goes first: it would call the ended program.
  await page.context().close();
  t.eq(await t.stopProgram(started), 0, "the old program ends");
  if (outcome === "") {
    // The script replaces the program once it has ended, then starts the new one.
    let replaced = false;
    for (let i = 0; i < 600 && !replaced; i++) {
      replaced = sameFile(installedExe, current.exe);
      if (!replaced) await wait(200);
    }
    t.check(replaced, "the update script put the new program in Program Files");
  }
  // The restarted program holds the instance and the history: ended before the upgrade.
  run(WINESERVER, ["-k"], { env: wineEnv });
  run(WINESERVER, ["-w"], { env: wineEnv });

  t.step = "upgrade";
  const history = path.join(t.dataFolder, "history.db");
  t.check(fs.existsSync(history), "the program made its history database");
  t.eq(msiexec(t, ["/i", winPath(current.msi)], path.join(work, "upgrade.log")), 0, "msiexec /i of the newer version");
  t.check(sameFile(installedExe, current.exe), "the newer program replaced the older one in place");
  t.eq(regValues(t, `${UNINSTALL}\\${previous.productCode}`), null, "the older version's entry is gone");
  t.eq(regValues(t, `${UNINSTALL}\\${current.productCode}`)?.DisplayVersion, current.version, "one entry, of the newer version");
  t.check(shortcutPresent(t), "the shortcut after the upgrade");
  t.check(fs.existsSync(history), "the history database is kept");
  const again = await t.open();
  await again.getByRole("tab", { name: "软件更新" }).click();
  await again.getByText(`Kelvaro ${current.version}`).waitFor();
  await again.waitForFunction(() => document.querySelector("input[type=url]")?.value !== "");
  t.eq(await again.getByRole("textbox", { name: "更新描述地址" }).inputValue(), `${base}/update.json`, "its settings are the ones kept");
  await t.shot("04-upgraded");
  await again.context().close();
  t.eq(await t.stopProgram(t.programs.at(-1)), 0, "the upgraded program ends");

  t.step = "downgrade";
  // Its message is the launch condition's (release_test.sh checks it in the package): Wine's quiet
  // installer fails on it without logging the text.
  t.check(msiexec(t, ["/i", winPath(previous.msi)], path.join(work, "downgrade.log")) !== 0, "the older installer fails");
  t.check(sameFile(installedExe, current.exe), "the newer program stays");
  t.eq(regValues(t, `${UNINSTALL}\\${current.productCode}`)?.DisplayVersion, current.version, "its entry stays");

  t.step = "uninstall";
  // What the self-update leaves beside the program, whether or not the update above left it.
  const updateFolder = path.join(programFolder, "update");
  fs.mkdirSync(updateFolder, { recursive: true });
  for (const n of ["Kelvaro_Update.exe", "Kelvaro_Update.bat", "Kelvaro.exe.old"]) fs.writeFileSync(path.join(updateFolder, n), "left over");
  t.eq(msiexec(t, ["/x", winPath(current.msi)], path.join(work, "uninstall.log")), 0, "msiexec /x exit status");
  t.check(!fs.existsSync(programFolder), `nothing left in Program Files: ${fs.existsSync(programFolder) ? fs.readdirSync(programFolder, { recursive: true }).join(", ") : ""}`);
  t.check(!shortcutPresent(t), "the shortcut is gone");
  t.eq(regValues(t, `${UNINSTALL}\\${current.productCode}`), null, "the uninstall entry is gone");
  t.eq(publishedProduct(t, current.productCode), null, "the product is no longer registered");
  t.check(fs.existsSync(history), "the user's history database is kept");
});
// Passed (a failure has exited, keeping the prefix to look into): the prefix goes, it is large.
run(WINESERVER, ["-k"], { env: wineEnv });
run(WINESERVER, ["-w"], { env: wineEnv });
fs.rmSync(prefix, { recursive: true, force: true });
