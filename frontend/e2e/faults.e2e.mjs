#!/usr/bin/env node
// Faults the page must show for what they are: a task list that fails to load shows its own error
// and no rows from an earlier read; "开始扫描" stays disabled while a cleanup runs, since a scan
// then would replace the results whose cleanup is still to be shown.
import fs from "node:fs";
import path from "node:path";
import { e2e } from "./harness.mjs";

await e2e("faults", async (t) => {
  const { local, drive } = t.plantFolder();
  fs.mkdirSync(path.join(local, "temp"), { recursive: true });
  fs.writeFileSync(path.join(local, "temp", `${t.tag}-a.tmp`), Buffer.alloc(4096, 1));

  t.step = "open";
  const page = await t.open();
  await page.getByRole("tab", { name: "垃圾清理" }).click();
  await page.getByRole("heading", { name: "垃圾清理" }).waitFor();

  t.step = "a failing task list";
  // The history answers with one task first, then its list fails.
  let failTasks = false;
  const fakeTask = {
    id: "t-1",
    taskType: "junk_delete",
    status: "completed",
    startedAt: "2026-01-02T03:04:05+00:00",
    completedAt: "2026-01-02T03:04:06+00:00",
    filesScanned: 3,
    filesCleaned: 3,
    spaceFreedBytes: 3000,
    durationSeconds: 1,
    errorMessage: "",
  };
  await page.route("**/api/call", async (route) => {
    const body = JSON.parse(route.request().postData() || "{}");
    if (body.method === "GetTasks")
      return route.fulfill({
        status: 200,
        contentType: "application/json",
        body: JSON.stringify(failTasks ? { error: "sql: database is locked" } : { result: [fakeTask] }),
      });
    if (body.method === "GetTaskCount")
      return route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify({ result: 1 }) });
    return route.continue();
  });
  const history = page.getByRole("tab", { name: "清理历史" });
  await history.click();
  await page.locator("tr[data-task]").first().waitFor();
  failTasks = true;
  await page.getByRole("tab", { name: "垃圾清理" }).click();
  await history.click();
  const listError = page.getByRole("alert").filter({ hasText: "读取记录失败" });
  await listError.waitFor();
  t.check((await t.text(listError)).includes("sql: database is locked"), `the list's error: ${await t.text(listError)}`);
  t.eq(await page.locator("tr[data-task]").count(), 0, "no stale rows");
  t.eq(await page.getByRole("alert").filter({ hasText: "读取统计失败" }).count(), 0, "the statistics read fine");
  t.eq(await page.getByText("还没有清理记录。").count(), 0, "a failed list is not an empty one");
  await t.shot("01-task-list-error");
  await page.unroute("**/api/call");

  t.step = "scan while a cleanup runs";
  await page.getByRole("tab", { name: "垃圾清理" }).click();
  await page.getByRole("textbox", { name: "驱动器或文件夹" }).fill(drive);
  const scan = page.getByRole("button", { name: "开始扫描" });
  await scan.click();
  await page.getByRole("region", { name: "扫描结果" }).waitFor({ timeout: 120000 });
  await page.getByRole("checkbox", { name: `选择 ${t.tag}-a.tmp` }).check();
  // The cleanup is held until the button has been looked at.
  let release = () => {};
  const held = new Promise((r) => (release = () => r(undefined)));
  let cleaning;
  const reached = new Promise((r) => (cleaning = r));
  await page.route("**/api/call", async (route) => {
    if (JSON.parse(route.request().postData() || "{}").method === "ExecuteClean") {
      cleaning();
      await held;
    }
    return route.continue();
  });
  await page.getByRole("toolbar").getByRole("button", { name: "永久删除" }).click();
  await page.getByRole("dialog").getByRole("button", { name: "永久删除" }).click();
  await reached;
  t.check(await scan.isDisabled(), "开始扫描 is disabled while the cleanup runs");
  await t.shot("02-cleaning");
  release();
  await page.getByText("已永久删除").waitFor();
  t.check(await scan.isEnabled(), "and enabled again once it has ended");
  t.check(!fs.existsSync(path.join(local, "temp", `${t.tag}-a.tmp`)), "the file was cleaned");
  await page.unroute("**/api/call");
});
