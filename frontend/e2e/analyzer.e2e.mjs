#!/usr/bin/env node
// Drives the disk analyzer of the real program on a folder the test plants: reached from the
// dashboard's shortcut, the folder typed in, the run's figures, the largest folders with their
// sizes (hidden and recycle-bin folders left out, files directly in the root counted nowhere),
// the tree browsed level by level through the treemap and back up by the
// breadcrumbs; a folder gone since the run is refused by "show in the file manager" with the
// program's text (no program is started); and a run cancelled or finished, the screen agreeing
// with the program either way.
import fs from "node:fs";
import path from "node:path";
import { bytes, e2e } from "./harness.mjs";

await e2e("analyzer", async (t) => {
  t.step = "plant";
  const { local, drive } = t.plantFolder("analyze");
  const sep = t.wine ? "\\" : "/";
  const at = (...parts) => [drive, ...parts].join(sep);
  const put = (rel, size) => {
    const p = path.join(local, ...rel.split("/"));
    fs.mkdirSync(path.dirname(p), { recursive: true });
    fs.writeFileSync(p, Buffer.alloc(size, 1));
  };
  put("photos/2025/a.jpg", 300 * 1024);
  put("photos/2025/b.jpg", 200 * 1024);
  put("photos/index.db", 24 * 1024);
  put("music/song.mp3", 100 * 1024);
  put("docs/note.txt", 2 * 1024);
  put("loose.bin", 900 * 1024); // directly in the root
  put(".cache/x", 700 * 1024); // refused by name
  put("$Recycle.Bin/y", 700 * 1024);

  t.step = "open from the dashboard";
  const page = await t.open();
  await page.getByRole("button", { name: "分析磁盘空间" }).click();
  await page.getByRole("heading", { name: "磁盘空间分析" }).waitFor();
  t.eq(await page.getByRole("tab", { name: "磁盘分析" }).getAttribute("aria-selected"), "true", "the analyzer tab is shown");
  // The drives come from the system-information service.
  await page.getByRole("group", { name: "本机驱动器" }).waitFor();
  await t.shot("01-analyzer-empty");

  t.step = "run";
  const input = page.getByRole("textbox", { name: "驱动器或文件夹" });
  await input.fill(drive);
  await page.getByRole("button", { name: "开始分析" }).click();
  const progress = page.getByTestId("analyze-progress");
  await page.locator('[data-testid="analyze-progress"][data-phase="done"]').waitFor({ timeout: 120000 });
  t.eq(await t.text(page.getByTestId("analyze-files")), "5", "files counted");
  t.eq(await t.text(page.getByTestId("analyze-size")), bytes(626 * 1024), "bytes counted");
  t.check((await t.text(progress)).includes("分析完成"), "the run is done");

  t.step = "largest folders";
  const rows = await page
    .locator("tr[data-top]")
    .evaluateAll((els) =>
      els.map((e) => ({ path: e.getAttribute("data-top"), size: Number(e.getAttribute("data-size")), text: e.innerText })),
    );
  t.eq(
    JSON.stringify(rows.map((r) => r.path)),
    JSON.stringify([at("photos"), at("music"), at("docs")]),
    "largest first, nothing skipped listed",
  );
  t.eq(rows[0]?.size, 524 * 1024, "photos holds its sub-folder");
  t.check(rows[0]?.text.includes(bytes(524 * 1024)) && rows[0]?.text.includes("83.7%"), `photos row: ${rows[0]?.text}`);
  await t.shot("02-analyzer-done");

  t.step = "browse";
  const node = page.getByTestId("node");
  await node.waitFor();
  t.eq(await node.getAttribute("data-path"), drive, "the root is shown first");
  t.eq(Number(await node.getAttribute("data-size")), 626 * 1024, "the root holds its folders");
  t.eq(await page.locator("[data-tile]").count(), 3, "a tile per folder");
  t.eq(await page.locator('tr[data-entry][data-has-child="1"]').count(), 1, "only photos goes deeper");
  // Into photos through its tile, then 2025 through the list.
  await page.locator(`[data-tile="${at("photos").replaceAll("\\", "\\\\")}"]`).click();
  await page.locator(`[data-testid="node"][data-path="${at("photos").replaceAll("\\", "\\\\")}"]`).waitFor();
  const crumbs = page.getByTestId("crumbs");
  t.eq(await crumbs.getByRole("button").count(), 2, "root and photos in the breadcrumbs");
  t.eq(await page.locator("tr[data-entry]").count(), 1, "photos' own files are no folder of the tree");
  // 2025 holds only files: listed, but no level below it to open.
  t.eq(await page.locator('tr[data-entry][data-has-child="0"]').count(), 1, "2025 is a leaf");
  t.eq(await page.getByRole("button", { name: "2025" }).count(), 0, "a leaf cannot be opened");
  await t.shot("03-analyzer-level");
  await crumbs.getByRole("button").first().click();
  await page.locator(`[data-testid="node"][data-path="${drive.replaceAll("\\", "\\\\")}"]`).waitFor();
  t.eq(await crumbs.getByRole("button").count(), 1, "back at the root");

  t.step = "show in the file manager";
  fs.rmSync(path.join(local, "docs"), { recursive: true, force: true });
  await page
    .locator(`tr[data-top="${at("docs").replaceAll("\\", "\\\\")}"]`)
    .getByRole("button", { name: "在文件管理器中显示" })
    .click();
  const refusal = page.getByRole("alert").filter({ hasText: "无法打开位置" });
  await refusal.waitFor();
  t.check((await t.text(refusal)).includes(at("docs")), `the refusal names the folder: ${await t.text(refusal)}`);

  t.step = "cancel";
  for (let i = 0; i < 40; i++) put(`many/d${i}/f`, 1024);
  await page.getByRole("button", { name: "开始分析" }).click();
  const cancelButton = page.getByRole("button", { name: "取消分析" });
  await cancelButton.click({ timeout: 5000 }).catch(() => {}); // the run may end first
  await page.locator('[data-testid="analyze-progress"]:not([data-phase="scanning"])').waitFor({ timeout: 120000 });
  const phase = await progress.getAttribute("data-phase");
  t.check(phase === "cancelled" || phase === "done", `the run ended: ${phase}`);
  if (phase === "cancelled") t.check((await t.text(progress)).includes("已取消"), "the screen says so");
  else t.eq(await page.locator(`tr[data-top="${at("many").replaceAll("\\", "\\\\")}"]`).count(), 1, "the new run's folders");
  await t.shot("04-analyzer-after");
});
