#!/usr/bin/env node
// A cleanup cut short by the end of its process: the program is killed in the middle of a large
// permanent cleanup, started again on the same data folder, and its history screen shows the task
// as 已中断 with the files it had recorded before the kill, and no run time.
import fs from "node:fs";
import path from "node:path";
import { bytes, e2e } from "./harness.mjs";

const FILES = 20000;

await e2e("interrupted", async (t) => {
  t.step = "plant";
  const { local, drive } = t.plantFolder();
  const sep = t.wine ? "\\" : "/";
  const files = [];
  for (let i = 0; i < FILES; i++) {
    const folder = `d${String(i % 100).padStart(2, "0")}`;
    const name = `${t.tag}-${String(i).padStart(5, "0")}.tmp`;
    if (i < 100) fs.mkdirSync(path.join(local, folder));
    const size = (i * 37) % 2000;
    fs.writeFileSync(path.join(local, folder, name), Buffer.alloc(size, 0x6b));
    files.push({ name, named: drive + sep + folder + sep + name, local: path.join(local, folder, name), size });
  }

  t.step = "clean and kill";
  const page = await t.open();
  const first = t.programs[0];
  // The cleanup is asked for as the page asks (its session's cookie and token), and left running.
  // Its answer is kept: a call that ends before the kill (refused, or already done) says why.
  let answer = null;
  page
    .evaluate(
      (fileIds) =>
        fetch("/api/call", {
          method: "POST",
          headers: { "Content-Type": "application/json", "X-Kelvaro-CSRF": sessionStorage.getItem("kelvaro.csrf") ?? "" },
          credentials: "same-origin",
          body: JSON.stringify({
            service: "cleaner",
            method: "ExecuteClean",
            args: [{ taskType: "junk_delete", fileIds, useRecycleBin: false }],
          }),
        }).then(
          async (res) => `HTTP ${res.status}: ${(await res.text()).slice(0, 500)}`,
          (e) => `no answer: ${e}`,
        ),
      files.map((f) => f.named),
    )
    .then(
      (a) => (answer = a),
      (e) => (answer = `no answer: ${e}`),
    );
  // The workers take the list in order: the kill comes once a tenth is gone.
  const mark = files[FILES / 10].local;
  const deadline = Date.now() + 120000;
  while (fs.existsSync(mark) && answer === null && Date.now() < deadline) await new Promise((r) => setTimeout(r, 5));
  if (!t.check(answer === null && !fs.existsSync(mark), `the cleanup runs when a tenth is gone; the call's answer: ${answer}`)) return;
  const errorsBeforeKill = t.consoleErrors.length;
  first.child.kill("SIGKILL");
  await first.exited;
  // Killed on purpose: not a program that failed to stop.
  t.programs.splice(t.programs.indexOf(first), 1);
  await page.context().close();
  // The page's open requests (the cleanup and its liveness channel) end with the program: the
  // browser's network errors for them are expected, its other errors still count.
  const afterKill = t.consoleErrors.splice(errorsBeforeKill).filter((e) => !e.includes("net::ERR_"));
  t.consoleErrors.push(...afterKill);
  const gone = files.filter((f) => !fs.existsSync(f.local));
  t.check(gone.length > 0, "the cleanup got going before the kill");
  t.check(gone.length < FILES, "the kill came before the cleanup's end");

  t.step = "history after a restart";
  const again = await t.open();
  await again.getByRole("tab", { name: "清理历史" }).click();
  const rows = again.locator("tr[data-task]");
  await rows.first().waitFor();
  t.eq(await rows.count(), 1, "one task listed");
  const cells = await rows.first().locator("td").allInnerTexts();
  const [, type, status, count, freed, duration] = cells.map((c) => c.trim());
  // The source badge (a cleanup from the page) comes first in the type's cell.
  t.eq(type, "页面垃圾清理（永久删除）", "the task's source and type");
  t.eq(status, "已中断", "the task's status");
  t.eq(duration, "—", "no run time for a task that never ended");
  await t.shot("01-interrupted-task");

  t.step = "the task's files";
  await rows.first().getByRole("button", { name: "查看文件" }).click();
  const fileRows = again.locator("tr[data-file]");
  await fileRows.first().waitFor({ timeout: 60000 });
  const names = await fileRows.evaluateAll((els) => els.map((e) => e.getAttribute("data-file")));
  const goneNames = new Set(gone.map((f) => f.name));
  const recorded = names.filter((n) => goneNames.has(n));
  t.eq(recorded.length, names.length, "every recorded file is gone from disk");
  t.eq(new Set(names).size, names.length, "no file recorded twice");
  t.eq(count, names.length.toLocaleString("en-US"), "the task's count is its recorded files");
  const sizeOf = new Map(files.map((f) => [f.name, f.size]));
  t.eq(freed, bytes(names.reduce((n, x) => n + sizeOf.get(x), 0)), "the task's bytes are its recorded files'");
  const unrecorded = gone.length - names.length;
  console.log(`killed after ${gone.length} of ${FILES} files were removed: ${names.length} recorded, ${unrecorded} without a record`);
  t.check(unrecorded >= 0 && unrecorded <= 256, `at most one unfinished batch unrecorded: ${unrecorded}`);
  await t.shot("02-interrupted-files");
});
