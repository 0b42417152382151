#!/usr/bin/env node
// Drives the real program through its page in Debian's chromium: scan a planted tree, clean part
// of it into the recycle bin and part permanently, find both cleanups and their files in the
// history with the right totals, keep a setting across a reload, and show failed calls' texts.
// Saves a screenshot of each screen into the output folder.
import crypto from "node:crypto";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { bytes, e2e, listTree } from "./harness.mjs";

await e2e("clean", async (t) => {
  // The classification rules look at folder names; a planted tree below a folder called temp,
  // tmp, cache or logs would change every file's category. Plant where no such folder lies above.
  const ruleFolder = /[\\/](te?mp|caches?|logs?|inetcache|\$recycle\.bin|recycler)([\\/]|$)/i;
  let plantLocal;
  let plantDrive;
  if (!t.wine && ruleFolder.test(t.scratch)) {
    const home = fs.mkdtempSync(path.join(os.homedir(), "kelvaro-e2e-"));
    t.onCleanup(() => fs.rmSync(home, { recursive: true, force: true }));
    plantLocal = path.join(home, "planted");
    plantDrive = plantLocal;
  } else {
    ({ local: plantLocal, drive: plantDrive } = t.plantFolder());
  }
  const tag = t.tag;
  const trashed = (name) => t.trash.some((tr) => fs.existsSync(path.join(tr, "files", name)));
  const trash = t.trash;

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

  t.step = "open";
  const page = await t.open();
  await page.getByRole("tab", { name: "垃圾清理" }).click();
  await page.getByRole("heading", { name: "垃圾清理" }).waitFor();
  t.check(!page.url().includes("launch="), "the launch token left the address bar");
  // The icon font came through the program's sealed files and its Content-Security-Policy.
  const iconFont = await page.evaluate(async () => {
    await document.fonts.ready;
    return [...document.fonts].some((f) => f.family.includes("Font Awesome") && f.status === "loaded");
  });
  t.check(iconFont, "the icon font is loaded");

  t.step = "scan";
  const drives = page.getByRole("textbox", { name: "驱动器或文件夹" });
  await drives.fill(plantDrive);
  await t.shot("01-scan-form");
  // Started from the keyboard: Enter in the form.
  await drives.press("Enter");
  const results = page.getByRole("region", { name: "扫描结果" });
  await results.waitFor({ timeout: 120000 });
  const recorded = Object.entries(sizeOf).filter(([n]) => !n.endsWith("notes.txt"));
  const recordedBytes = recorded.reduce((n, [, s]) => n + s, 0);
  const summary = await t.text(results);
  t.check(summary.includes(`找到文件\n${recorded.length}`), `summary counts ${recorded.length} files: ${summary}`);
  t.check(summary.includes(bytes(recordedBytes)), `summary shows ${bytes(recordedBytes)}: ${summary}`);
  const dup = page.getByRole("region", { name: "重复文件" });
  t.check((await t.text(dup)).includes("1 组"), "one duplicate group is shown");
  await page.locator(`table[data-showing=":0"]`).waitFor();
  await t.shot("02-scan-results");

  // Files of one category, read from the table's rows.
  // Rows of one category ("" for all) and page, once they are on screen.
  const showing = (key) => page.locator(`table[data-showing="${key}"]`).waitFor();
  async function listed() {
    const rows = page.locator("tr[data-path]");
    await rows.first().waitFor();
    return rows.evaluateAll((els) => els.map((e) => e.getAttribute("data-path")));
  }
  const base = (p) => p.split(/[\\/]/).pop();

  t.step = "page through all files";
  await showing(":0");
  const pager = page.getByText(/第 \d+ \/ \d+ 页/).first();
  t.eq(await t.text(pager), "第 1 / 2 页", "two pages");
  t.eq(await page.locator("tr[data-path]").count(), 50, "a full first page");
  await page.getByRole("button", { name: "下一页" }).first().click();
  await showing(":1");
  const second = await listed();
  t.eq(second.length, recorded.length - 50, "the rest on the second page");
  t.eq(base(second[second.length - 1]), `${tag}-m00.log`, "the smallest file last");
  await page.getByRole("button", { name: "上一页" }).first().click();
  await showing(":0");

  t.step = "recycle the temp category";
  await page.locator('[data-category="temp"]').click();
  await showing("temp:0");
  const tempPaths = await listed();
  const tempNames = tempPaths.map(base);
  t.check(tempNames.includes(`${tag}-setup.tmp`) && tempNames.includes(`${tag}-session.tmp`), `temp lists ${tempNames}`);
  const tempBytes = tempNames.reduce((n, x) => n + sizeOf[x], 0);
  await page.getByRole("button", { name: "选择本类全部" }).click();
  await page.getByText(`已选 ${tempNames.length} 个文件，共 ${bytes(tempBytes)}`).waitFor();
  await page.getByRole("toolbar").getByRole("button", { name: "移到回收站" }).click();
  const confirmText = await t.text(page.getByTestId("confirm-text"));
  t.eq(confirmText, `将把 ${tempNames.length} 个文件（共 ${bytes(tempBytes)}）移到回收站，之后可以从回收站还原。`, "confirmation");
  await t.shot("03-confirm");
  await page.getByRole("dialog").getByRole("button", { name: "移到回收站" }).click();
  const cleanResult = page.getByTestId("clean-result");
  await cleanResult.waitFor();
  const r1 = await t.text(cleanResult);
  t.check(r1.includes("已移到回收站") && r1.includes(`删除 ${tempNames.length} 个文件，释放 ${bytes(tempBytes)}`), `result: ${r1}`);
  await t.shot("04-clean-result");
  for (const n of tempNames) {
    t.check(!fs.existsSync(localOf(n)), `${n} left its folder`);
    t.check(trashed(n), `${n} is in the recycle bin (${trash.map((t) => `${t}: ${listTree(t)}`).join("; ")})`);
  }
  t.check((await page.locator("tr[data-path]").filter({ hasText: "已清理" }).count()) === tempNames.length, "cleaned rows are marked");

  t.step = "delete one log file permanently";
  await page.locator('[data-category="log"]').click();
  await showing("log:0");
  const logNames = (await listed()).map(base);
  t.eq(logNames[0], `${tag}-app.log`, "largest log first");
  await page.getByRole("checkbox", { name: `选择 ${tag}-app.log` }).check();
  await page.getByText(`已选 1 个文件，共 ${bytes(150000)}`).waitFor();
  await page.getByRole("toolbar").getByRole("button", { name: "永久删除" }).click();
  t.eq(await t.text(page.getByTestId("confirm-text")), `将永久删除 1 个文件（共 ${bytes(150000)}），删除后无法恢复。`, "confirmation");
  await page.getByRole("dialog").getByRole("button", { name: "永久删除" }).click();
  await page.getByText("已永久删除").waitFor();
  t.check((await t.text(cleanResult)).includes(`删除 1 个文件，释放 ${bytes(150000)}`), "permanent result");
  t.check(!fs.existsSync(localOf(`${tag}-app.log`)), "app.log is gone");
  t.check(!trashed(`${tag}-app.log`), "app.log did not go to the recycle bin");
  t.check(fs.existsSync(localOf(`${tag}-trace.log`)), "trace.log stays");
  t.check(fs.existsSync(localOf(`${tag}-notes.txt`)), "notes.txt stays");

  t.step = "history";
  await page.getByRole("tab", { name: "清理历史" }).click();
  const rows = page.locator("tr[data-task]");
  await rows.nth(1).waitFor();
  t.eq(await rows.count(), 2, "two cleanups listed");
  const freed = tempBytes + 150000;
  t.eq(await t.text(page.getByTestId("total-freed")), bytes(freed), "all-time figure");
  t.eq(await t.text(page.getByTestId("today-freed")), bytes(freed), "today's figure");
  t.eq(await t.text(page.getByTestId("task-count")), "2", "task count");
  const month = page.locator("g[data-month]");
  t.eq(await month.count(), 1, "one month in the chart");
  t.check((await month.locator("text").first().textContent()) === bytes(freed), "the month's bar shows the total");
  await t.shot("05-history");
  const recycleRow = rows.filter({ hasText: "垃圾清理（回收站）" });
  t.check((await t.text(recycleRow)).includes(bytes(tempBytes)), "the recycle task's bytes");
  t.eq(await t.text(recycleRow.getByTestId("task-source")), "页面", "a cleanup of the page reads as the page's");
  await recycleRow.getByRole("button", { name: "查看文件" }).click();
  const fileRows = page.locator("tr[data-file]");
  await fileRows.first().waitFor();
  const historyNames = await fileRows.evaluateAll((els) => els.map((e) => e.getAttribute("data-file")));
  t.eq(JSON.stringify([...historyNames].sort()), JSON.stringify([...tempNames].sort()), "the task's files");
  const firstRow = await t.text(fileRows.first());
  t.check(firstRow.includes(`${tag}-setup.tmp`) && firstRow.includes(bytes(300000)), `largest first with its full path: ${firstRow}`);
  t.check(firstRow.includes(plantDrive), `full path shown: ${firstRow}`);
  await t.shot("06-task-files");
  const deleteRow = rows.filter({ hasText: "垃圾清理（永久删除）" });
  t.check((await t.text(deleteRow)).includes(bytes(150000)), "the permanent task's bytes");

  t.step = "settings survive a reload";
  await page.getByRole("tab", { name: "设置" }).click();
  await page.getByRole("radio", { name: "永久删除（无法恢复）" }).check();
  await page.getByRole("button", { name: "保存设置" }).click();
  await page.getByText("设置已保存。").waitFor();
  await t.shot("07-settings");
  await page.reload();
  await page.getByRole("tab", { name: "设置" }).click();
  t.check(await page.getByRole("radio", { name: "永久删除（无法恢复）" }).isChecked(), "the deletion mode was kept");

  t.step = "weekly cleanup";
  const weekly = page.getByRole("region", { name: "每周自动清理" });
  const weeklySwitch = weekly.getByRole("switch");
  await weeklySwitch.waitFor();
  t.eq(await t.text(weekly.getByTestId("weekly-last-run")), "上次自动清理：尚未运行", "no scheduled run yet");
  if (t.wine) {
    // Wine's scheduler keeps a registered task as a file of its task folder.
    const taskFile = path.join(process.env.WINEPREFIX, "drive_c", "windows", "system32", "tasks", "Kelvaro", "WeeklyCleanup");
    await weeklySwitch.check();
    await weekly.getByRole("combobox", { name: "星期" }).selectOption({ label: "星期五" });
    await weekly.getByRole("combobox", { name: "时间" }).selectOption({ label: "22:00" });
    await weekly.getByRole("button", { name: "保存自动清理" }).click();
    await weekly.getByText("已注册每周自动清理。").waitFor();
    // Wine writes the definition back without its trigger and command line; its settings stay.
    const xml = fs.readFileSync(taskFile, "utf8");
    t.check(xml.includes("<RunOnlyIfIdle>true</RunOnlyIfIdle>"), "an idle-only task");
    t.check(xml.includes("<DisallowStartIfOnBatteries>true</DisallowStartIfOnBatteries>"), "on mains power only");
    await t.shot("07b-weekly");
    await weeklySwitch.uncheck();
    await weekly.getByRole("button", { name: "保存自动清理" }).click();
    await weekly.getByText("已关闭每周自动清理。").waitFor();
    t.check(!fs.existsSync(taskFile), "turned off, the task is gone");
  } else {
    await weekly.getByText("此系统不提供计划任务").waitFor();
    t.check(await weeklySwitch.isDisabled(), "nothing to turn on without a task scheduler");
  }

  t.step = "small window";
  await page.setViewportSize({ width: 960, height: 640 });
  for (const tab of ["垃圾清理", "清理历史"]) {
    await page.getByRole("tab", { name: tab }).click();
    const overflow = await page.evaluate(() => {
      const main = document.querySelector("main");
      return [document.documentElement.scrollWidth, main ? main.scrollWidth - main.clientWidth : 0];
    });
    t.check(overflow[0] <= 960 && overflow[1] <= 0, `${tab} fits 960 px: ${overflow}`);
  }
  await t.shot("08-small-window");

  t.step = "failed calls";
  // The file manager is started by its full path from the system's folders, so the call can only
  // fail where the system has none.
  if (!t.wine && !fs.existsSync("/usr/bin/xdg-open") && !fs.existsSync("/bin/xdg-open")) {
    await page.getByRole("button", { name: "打开数据文件夹" }).click();
    const alert = page.getByRole("alert").filter({ hasText: "操作失败" });
    await alert.waitFor();
    t.check((await t.text(alert)).includes("xdg-open"), `file manager error: ${await t.text(alert)}`);
    await t.shot("09-error-open-folder");
  }
  // A second window with the spent launch address gets no session: the program's refusal is shown.
  const stranger = await (await t.launchBrowser()).newContext({ viewport: { width: 960, height: 640 } });
  const other = await stranger.newPage();
  await other.goto(t.url);
  const refused = other.getByRole("alert");
  await refused.waitFor();
  const refusedText = await t.text(refused);
  t.check(refusedText.includes("无法连接到 Kelvaro") && refusedText.includes("launch token is invalid or already used"), refusedText);
  await other.screenshot({ path: path.join(t.shots, "10-error-session.png") });
  await stranger.close();

  if (!t.wine) {
    // A long scan shows its progress and stops when cancelled.
    t.step = "cancel a scan";
    await page.getByRole("tab", { name: "垃圾清理" }).click();
    await drives.fill("/usr");
    await page.getByRole("button", { name: "开始扫描" }).click();
    const cancel = page.getByRole("button", { name: "取消扫描" });
    await cancel.waitFor();
    await page.getByRole("region", { name: "扫描进度" }).waitFor();
    await t.shot("11-scan-progress");
    await cancel.click();
    await page.getByText("扫描已取消，之前的结果不再显示。").waitFor();
    t.check(await page.getByRole("button", { name: "开始扫描" }).isEnabled(), "a new scan can start");
  }
});
