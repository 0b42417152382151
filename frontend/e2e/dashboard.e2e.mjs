#!/usr/bin/env node
// The dashboard, the page's first screen, against the machine's own facts: the drives with their
// sizes, the fullest drive, memory, uptime and processor load; its refreshing while shown, never
// two readings at once and none while another screen is shown; the shortcut to the junk scan,
// whose drive buttons come from the same drive list; the shortcut to the disk analyzer.
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { bytes, e2e } from "./harness.mjs";

const round1 = (x) => Math.round(x * 10) / 10;
const percent = (p) => `${p.toFixed(1)}%`;

await e2e("dashboard", async (t) => {
  t.step = "open";
  const page = await t.open();
  // Every reading the page asks for, from the browser's side: how many are under way at once.
  const inFlight = new Set();
  const readings = { started: 0, most: 0 };
  const isReading = (req) => req.url().endsWith("/api/call") && (req.postData() || "").includes('"GetSystemInfo"');
  page.on("request", (req) => {
    if (!isReading(req)) return;
    inFlight.add(req);
    readings.started++;
    readings.most = Math.max(readings.most, inFlight.size);
  });
  const settle = (req) => inFlight.delete(req);
  page.on("requestfinished", settle);
  page.on("requestfailed", settle);
  // Load again with the listeners in place, so the first reading is seen too.
  await page.reload();
  const heading = page.getByRole("heading", { name: "系统概览" });
  await heading.waitFor();
  t.eq(await page.getByRole("tab", { name: "系统概览" }).getAttribute("aria-selected"), "true", "the dashboard is the first screen");

  t.step = "figures";
  await page.getByTestId("os").waitFor();
  t.check((await t.text(page.getByTestId("os"))).includes("Windows"), "the operating system is Windows");

  const rows = await page.locator("li[data-drive]").evaluateAll((els) =>
    els.map((e) => ({
      letter: e.getAttribute("data-drive"),
      total: Number(e.getAttribute("data-total")),
      used: Number(e.getAttribute("data-used")),
      available: Number(e.getAttribute("data-available")),
      percentage: Number(e.getAttribute("data-percentage")),
      text: e.innerText,
    })),
  );
  const letters = rows.map((r) => r.letter);
  t.eq(JSON.stringify(letters), JSON.stringify([...letters].sort()), "drives in letter order");
  // Where each drive lives on this machine's Linux side.
  const local = t.wine ? { "C:": path.join(process.env.WINEPREFIX, "drive_c"), "Z:": "/" } : { "/": "/" };
  for (const want of Object.keys(local)) {
    // The Linux root is a drive only when it is a real file system (not a container's overlay).
    if (
      !t.wine &&
      !fs
        .readFileSync("/proc/self/mounts", "utf8")
        .split("\n")
        .some((l) => /^\S+ \/ (ext[234]|xfs|btrfs) /.test(l))
    )
      continue;
    t.check(letters.includes(want), `${want} is listed: ${letters}`);
  }
  for (const r of rows) {
    t.check(r.total > 0 && r.used + r.available === r.total, `${r.letter}: used + available = total`);
    t.eq(r.percentage, round1((r.used / r.total) * 100), `${r.letter} percentage`);
    t.check(r.text.includes(percent(r.percentage)) && r.text.includes(`共 ${bytes(r.total)}`), `${r.letter} row text: ${r.text}`);
    if (local[r.letter]) {
      const st = fs.statfsSync(local[r.letter]);
      t.eq(r.total, st.blocks * st.bsize, `${r.letter} size is the volume's`);
    }
  }
  let best = "";
  let bestP = 0;
  for (const r of rows) if (r.percentage > bestP) [best, bestP] = [r.letter, r.percentage];
  t.eq(await page.getByTestId("fullest").getAttribute("data-drive"), best, "the fullest drive (the earlier letter on a tie)");

  const mem = page.getByTestId("memory");
  const memTotal = Number(await mem.getAttribute("data-total"));
  t.eq(bytes(memTotal), bytes(os.totalmem()), "physical memory");
  t.check((await t.text(mem)).includes(`共 ${bytes(memTotal)}`), "memory text");
  t.check(/^\d{1,3}\.0%$/.test((await t.text(mem)).split("\n").find((l) => l.endsWith("%")) || ""), "memory load in whole percent");

  const up = Number(await page.getByTestId("uptime").getAttribute("data-seconds"));
  t.check(Math.abs(up - os.uptime()) < 120, `uptime ${up} s is the system's ${os.uptime()} s`);
  const cpuText = (await t.text(page.getByTestId("cpu"))).split("\n").find((l) => l.endsWith("%")) || "";
  t.check(/^\d{1,3}\.\d%$/.test(cpuText) && Number.parseFloat(cpuText) <= 100, `processor load ${cpuText}`);
  t.eq(await page.getByRole("button", { name: "分析磁盘空间" }).count(), 1, "the analyzer shortcut is offered");
  await t.shot("01-dashboard");

  t.step = "refreshed while shown";
  const samples = () => page.locator("[data-samples]").getAttribute("data-samples").then(Number);
  const first = await samples();
  await page.waitForFunction((n) => Number(document.querySelector("[data-samples]").getAttribute("data-samples")) >= n + 2, first, {
    timeout: 30000,
  });

  t.step = "never two readings at once";
  // Leave and come back while a reading is under way, over and over.
  for (let i = 0; i < 6; i++) {
    await page.getByRole("tab", { name: "垃圾清理" }).click();
    await page.getByRole("tab", { name: "系统概览" }).click();
    await page.waitForTimeout(300);
  }
  await page.waitForTimeout(4000);
  t.eq(readings.most, 1, "readings under way at once");

  t.step = "no readings while hidden";
  await page.getByRole("tab", { name: "清理历史" }).click();
  const deadline = Date.now() + 10000;
  while (inFlight.size > 0 && Date.now() < deadline) await page.waitForTimeout(100);
  const hiddenFrom = readings.started;
  await page.waitForTimeout(6000);
  t.eq(readings.started, hiddenFrom, "no reading started while another screen is shown");
  const before = await samples();
  await page.getByRole("tab", { name: "系统概览" }).click();
  await page.waitForFunction((n) => Number(document.querySelector("[data-samples]").getAttribute("data-samples")) > n, before, {
    timeout: 10000,
  });

  t.step = "small window";
  await page.setViewportSize({ width: 960, height: 640 });
  const overflow = await page.evaluate(() => {
    const main = document.querySelector("main");
    return [document.documentElement.scrollWidth, main ? main.scrollWidth - main.clientWidth : 0];
  });
  t.check(overflow[0] <= 960 && overflow[1] <= 0, `the dashboard fits 960 px: ${overflow}`);
  await t.shot("02-small-window");
  await page.setViewportSize({ width: 1200, height: 800 });

  t.step = "shortcut to the junk scan";
  await page.getByRole("button", { name: "扫描垃圾" }).click();
  await page.getByRole("heading", { name: "垃圾清理" }).waitFor();
  t.eq(await page.getByRole("tab", { name: "垃圾清理" }).getAttribute("aria-selected"), "true", "the scan screen is shown");

  t.step = "the scan's drive buttons";
  const picker = page.getByRole("group", { name: "本机驱动器" });
  const box = page.getByRole("textbox", { name: "驱动器或文件夹" });
  if (rows.length > 0) {
    await picker.waitFor();
    const buttons = await picker.getByRole("button").allInnerTexts();
    t.eq(JSON.stringify(buttons.map((b) => b.trim())), JSON.stringify(letters), "the same drives as the dashboard");
    await box.fill("");
    const last = picker.getByRole("button", { name: letters[letters.length - 1], exact: true });
    await last.click();
    t.eq(await box.inputValue(), letters[letters.length - 1], "a drive button fills the list");
    t.eq(await last.getAttribute("aria-pressed"), "true", "its button shows it picked");
    await t.shot("03-scan-drives");
    await last.click();
    t.eq(await box.inputValue(), "", "a second press takes it out");
  } else {
    t.eq(await picker.count(), 0, "no drive buttons without drives");
  }
});
