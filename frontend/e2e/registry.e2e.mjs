#!/usr/bin/env node
// Drives the registry screen of the real program. Under Wine: values planted with reg in the four
// registry lists of the test's own prefix are listed in their groups with their severity, chosen,
// confirmed and removed, with a backup file that holds them, or without one when the user says
// so; a cancelled confirmation removes nothing. Whatever the test planted is removed at the end,
// and keys it created go with it. Natively there is no registry: the screen shows the empty list.
import { spawnSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { e2e } from "./harness.mjs";

const WINE = "/usr/lib/wine/wine64";

await e2e("registry", async (t) => {
  const openScreen = async () => {
    const page = await t.open();
    await page.getByRole("tab", { name: "注册表清理" }).click();
    await page.getByRole("heading", { name: "注册表清理" }).waitFor();
    return page;
  };

  if (!t.wine) {
    t.step = "empty list";
    const page = await openScreen();
    await page.getByTestId("registry-empty").waitFor();
    t.check((await t.text(page.getByTestId("registry-empty"))).includes("没有发现注册表问题"), "the empty list is shown");
    t.eq(await page.locator("table[data-group]").count(), 0, "no group is listed");
    t.eq(await page.getByRole("button", { name: "删除所选" }).count(), 0, "nothing to remove");
    await t.shot("01-registry-empty");
    return;
  }

  // reg in the test's prefix. Its output goes through a file: Wine's session processes outlive
  // it and would hold a pipe open.
  const reg = (...args) => {
    const out = path.join(t.scratch, "reg-out.txt");
    const fd = fs.openSync(out, "w");
    const r = spawnSync(WINE, ["reg", ...args], { env: t.env, stdio: ["ignore", fd, fd], timeout: 120000 });
    fs.closeSync(fd);
    return { status: r.status, out: fs.readFileSync(out, "latin1") };
  };
  const exists = (key) => reg("query", key).status === 0;

  const tag = t.tag;
  const gone = `C:\\kelvaro-e2e-${tag}-gone`;
  const explorer = "HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer";
  const lists = {
    recentdocs: `${explorer}\\RecentDocs`,
    runmru: `${explorer}\\RunMRU`,
    muicache: "HKEY_CURRENT_USER\\Software\\Classes\\Local Settings\\Software\\Microsoft\\Windows\\Shell\\MuiCache",
    shareddll: "HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\SharedDlls",
  };
  const planted = {
    recentdocs: [{ name: `${tag}-doc`, data: "hex:01,02,03" }],
    runmru: [
      { name: `${tag}-run1`, data: `"cmd /c ${tag}"` },
      { name: `${tag}-run2`, data: `"notepad ${tag}"` },
      { name: `${tag}-run3`, data: `"calc ${tag}"` },
    ],
    muicache: [{ name: `${gone}\\app.exe.FriendlyAppName`, data: `"${tag} App"` }],
    shareddll: [{ name: `${gone}\\lib.dll`, data: "dword:00000002" }],
  };
  const q = (s) => `"${s.replaceAll("\\", "\\\\").replaceAll('"', '\\"')}"`;

  t.step = "plant";
  // For each list: the highest key that planting creates (removed whole afterwards), or none.
  const created = {};
  for (const [list, key] of Object.entries(lists)) {
    let k = key;
    while (!exists(k)) {
      created[list] = k;
      k = k.slice(0, k.lastIndexOf("\\"));
    }
  }
  t.onCleanup(() => {
    for (const [list, key] of Object.entries(lists)) {
      if (created[list]) reg("delete", created[list], "/f");
      else for (const v of planted[list]) reg("delete", key, "/v", v.name, "/f");
    }
  });
  let text = "Windows Registry Editor Version 5.00\r\n\r\n";
  for (const [list, key] of Object.entries(lists)) {
    text += `[${key}]\r\n`;
    for (const v of planted[list]) text += `${q(v.name)}=${v.data}\r\n`;
    text += "\r\n";
  }
  const plantFile = path.join(t.scratch, "plant.reg");
  fs.writeFileSync(plantFile, Buffer.concat([Buffer.from([0xff, 0xfe]), Buffer.from(text, "utf16le")]));
  const imported = reg("import", t.programPath(plantFile));
  if (!t.check(imported.status === 0, `reg import: ${imported.out}`)) return;

  t.step = "list";
  const page = await openScreen();
  // A row by its checkbox's name; "\" and '"' are escapes in a CSS string.
  const rowOf = (key) => `tr:has([aria-label="${`选择 ${key}`.replaceAll("\\", "\\\\").replaceAll('"', '\\"')}"])`;
  const row = (key) => page.locator(rowOf(key));
  await row(planted.runmru[0].name).waitFor();
  const groups = await page.locator("table[data-group]").evaluateAll((els) => els.map((e) => e.getAttribute("data-group")));
  t.eq(JSON.stringify(groups), JSON.stringify(["recentdocs", "runmru", "muicache", "shareddll"]), "one group per list, in scan order");
  const severity = { recentdocs: "安全", runmru: "安全", muicache: "低风险", shareddll: "中风险" };
  for (const [list, values] of Object.entries(planted)) {
    const table = page.locator(`table[data-group="${list}"]`);
    for (const v of values) {
      const r = table.locator(rowOf(v.name));
      t.eq(await r.count(), 1, `${v.name} is listed in ${list}`);
      if ((await r.count()) === 1) t.check((await t.text(r)).includes(severity[list]), `${v.name} shows ${severity[list]}`);
    }
  }
  t.check(
    (await t.text(row(planted.muicache[0].name))).includes(`程序文件已不存在: ${gone}\\app.exe`),
    "the MuiCache entry names the missing program",
  );
  t.check((await t.text(row(planted.runmru[0].name))).includes(`cmd /c ${tag}`), "a RunMRU entry shows its command");
  await t.shot("01-registry-list");

  t.step = "cancel";
  await page.getByRole("checkbox", { name: `选择 ${planted.runmru[2].name}` }).check();
  await page.getByText("已选 1 项").waitFor();
  await page.getByRole("button", { name: "删除所选" }).click();
  await page.getByRole("dialog").getByRole("button", { name: "取消" }).click();
  await page.getByRole("dialog").waitFor({ state: "detached" });
  t.eq(await page.getByTestId("registry-result").count(), 0, "a cancelled removal does nothing");
  await page.getByRole("checkbox", { name: `选择 ${planted.runmru[2].name}` }).uncheck();

  t.step = "remove with backup";
  const withBackup = [planted.recentdocs[0], planted.runmru[0], planted.runmru[1], planted.muicache[0], planted.shareddll[0]];
  for (const v of withBackup) await page.getByRole("checkbox", { name: `选择 ${v.name}` }).check();
  await page.getByText(`已选 ${withBackup.length} 项`).waitFor();
  await page.getByRole("button", { name: "删除所选" }).click();
  t.eq(
    await t.text(page.getByTestId("registry-confirm-text")),
    `将删除 ${withBackup.length} 个注册表值。删除前先把它们所在的键备份到 %LOCALAPPDATA%\\Kelvaro\\backups\\registry，未能备份的值不会删除。`,
    "confirmation",
  );
  await t.shot("02-registry-confirm");
  await page.getByRole("dialog").getByRole("button", { name: "删除" }).click();
  const result = page.getByTestId("registry-result");
  await result.waitFor({ timeout: 120000 });
  t.check((await t.text(result)).includes(`已删除 ${withBackup.length} 项`), `result: ${await t.text(result)}`);
  const backupText = await t.text(page.getByTestId("registry-backup"));
  const m = /备份已保存到 (.*\\Kelvaro\\backups\\registry\\(\d{8}-\d{6}\.reg))$/.exec(backupText);
  if (t.check(m !== null, `the backup's path is shown: ${backupText}`)) {
    const file = path.join(t.dataFolder, "backups", "registry", m[2]);
    t.check(fs.existsSync(file), `${file} exists`);
    const saved = fs.existsSync(file) ? fs.readFileSync(file).subarray(2).toString("utf16le") : "";
    for (const v of withBackup) t.check(saved.includes(`${q(v.name)}=${v.data}`), `the backup holds ${v.name}`);
  }
  for (const v of withBackup) await row(v.name).waitFor({ state: "detached" });
  t.eq(await row(planted.runmru[2].name).count(), 1, "the value not chosen stays listed");
  await t.shot("03-registry-removed");
  t.check(reg("query", lists.runmru, "/v", planted.runmru[0].name).status !== 0, "the RunMRU value is gone");

  t.step = "remove without backup";
  await page.getByRole("checkbox", { name: "删除前备份（推荐）" }).uncheck();
  await page.getByRole("checkbox", { name: `选择 ${planted.runmru[2].name}` }).check();
  await page.getByRole("button", { name: "删除所选" }).click();
  t.eq(await t.text(page.getByTestId("registry-confirm-text")), "将删除 1 个注册表值，不做备份，删除后无法恢复。", "confirmation");
  await page.getByRole("dialog").getByRole("button", { name: "删除" }).click();
  await page.getByText("已删除 1 项").waitFor({ timeout: 120000 });
  t.eq(await page.getByTestId("registry-backup").count(), 0, "no backup is named");
  await row(planted.runmru[2].name).waitFor({ state: "detached" });
  t.check(reg("query", lists.runmru, "/v", planted.runmru[2].name).status !== 0, "the value is gone");
});
