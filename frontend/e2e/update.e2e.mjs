#!/usr/bin/env node
// Drives the update screen of the real program against an update server of the test's own on
// loopback: the running version, a description address that answers 404, then one that offers a
// newer version with its changelog, the download with its progress (the file arrives slowly, in
// pieces) into the program's private update folder under a fresh name, and the install after its
// confirmation. The
// downloaded file carries no signature, so the install is refused: under Wine by the signature
// check, natively because only Windows updates itself. The address is kept as a setting.
import fs from "node:fs";
import http from "node:http";
import path from "node:path";
import { e2e } from "./harness.mjs";

const PAYLOAD = Buffer.alloc(256 * 1024, "Kelvaro update payload ");

await e2e("update", async (t) => {
  t.step = "server";
  const port = () => /** @type {import("node:net").AddressInfo} */ (server.address()).port;
  const server = http.createServer((req, res) => {
    if (req.url === "/missing.json") {
      res.writeHead(404, { "Content-Type": "text/plain" });
      res.end("not here");
    } else if (req.url === "/desc.json") {
      res.writeHead(200, { "Content-Type": "application/json" });
      res.end(
        JSON.stringify({
          version: "9.9.0",
          url: `http://127.0.0.1:${port()}/Kelvaro-9.9.0.exe`,
          size: PAYLOAD.length,
          changelog: "新增：软件更新页面\n修复：扫描进度偶尔停住",
          releaseDate: "2026-12-01",
        }),
      );
    } else if (req.url === "/Kelvaro-9.9.0.exe") {
      // 16 pieces, 150 ms apart: slow enough for the page to show the progress part-way.
      res.writeHead(200, { "Content-Type": "application/octet-stream", "Content-Length": PAYLOAD.length });
      const piece = PAYLOAD.length / 16;
      let i = 0;
      const next = () => {
        if (res.destroyed) return;
        res.write(PAYLOAD.subarray(i * piece, (i + 1) * piece));
        if (++i < 16) setTimeout(next, 150);
        else res.end();
      };
      next();
    } else {
      res.writeHead(404);
      res.end();
    }
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve(undefined)));
  t.onCleanup(() => new Promise((resolve) => server.close(resolve)));
  const base = `http://127.0.0.1:${port()}`;

  // Downloads land in the data folder's update folder, which the harness makes anew for the test.
  const updateFolder = path.join(t.dataFolder, "update");

  t.step = "open";
  const openScreen = async () => {
    const page = await t.open();
    await page.getByRole("tab", { name: "软件更新" }).click();
    await page.getByRole("heading", { name: "软件更新" }).waitFor();
    return page;
  };
  const page = await openScreen();
  await page.getByText("Kelvaro 2.5.0").waitFor();
  const address = page.getByRole("textbox", { name: "更新描述地址" });
  const checkButton = page.getByRole("button", { name: "检查更新" });

  t.step = "404";
  await address.fill(`${base}/missing.json`);
  await checkButton.click();
  const error = page.locator("[data-error-text]");
  await error.waitFor();
  t.eq(await t.text(error), "更新服务器返回状态码 404", "the status is named");

  t.step = "check";
  await address.fill(`${base}/desc.json`);
  await checkButton.click();
  await page.getByTestId("update-verdict").waitFor();
  t.eq(await t.text(page.getByTestId("update-verdict")), "有新版本 9.9.0 可用。", "a newer version is offered");
  t.eq(await t.text(page.getByTestId("update-changelog")), "新增：软件更新页面\n修复：扫描进度偶尔停住", "changelog");
  t.eq(await t.text(page.getByTestId("update-size")), "256.0 KB", "download size");
  t.eq(await error.count(), 0, "the earlier error is gone");
  t.check(await page.getByRole("button", { name: "安装并重启" }).isDisabled(), "nothing to install before the download");
  await t.shot("01-update-offered");

  t.step = "download";
  // Each progress reading answers slower than the page reads: a new reading must still wait for
  // the one under way, and the last one for them all.
  const readings = { started: 0, running: 0, most: 0 };
  await page.route("**/api/call", async (route) => {
    const body = JSON.parse(route.request().postData() || "{}");
    if (body.method !== "GetDownloadProgress") return route.continue();
    readings.started++;
    readings.most = Math.max(readings.most, ++readings.running);
    try {
      const response = await route.fetch();
      await new Promise((r) => setTimeout(r, 400));
      await route.fulfill({ response });
    } finally {
      readings.running--;
    }
  });
  await page.getByRole("button", { name: "下载更新" }).click();
  const progress = page.getByTestId("update-progress");
  await progress.waitFor();
  let partway = "";
  for (let i = 0; i < 100 && !partway; i++) {
    const text = await t.text(progress).catch(() => "");
    if (/^\d+(\.\d)? KB \/ 256\.0 KB$/.test(text) && !text.startsWith("256.0 KB")) partway = text;
    else await page.waitForTimeout(50);
  }
  t.check(partway !== "" && !partway.startsWith("0 B"), `progress part-way: "${partway}"`);
  if (partway) await t.shot("02-update-downloading");
  const done = page.getByTestId("update-downloaded");
  await done.waitFor({ timeout: 60000 });
  t.eq(await t.text(progress), "256.0 KB / 256.0 KB", "progress at the end");
  await page.unroute("**/api/call");
  t.check(readings.started >= 2 && readings.most === 1, `one progress reading at a time: ${JSON.stringify(readings)}`);
  const shown = (await t.text(done)).replace(/^下载完成：/, "");
  const name = shown.split(/[\\/]/).pop();
  t.check(
    /^Kelvaro_Update_[0-9a-f]+\.exe$/.test(name) && shown.includes(t.wine ? "\\Kelvaro\\update\\" : "/Kelvaro/update/"),
    `downloaded path: ${shown}`,
  );
  const downloaded = path.join(updateFolder, name);
  t.check(fs.existsSync(downloaded) && fs.readFileSync(downloaded).equals(PAYLOAD), `${downloaded} holds the download`);
  await t.shot("03-update-downloaded");

  t.step = "install";
  await page.getByRole("button", { name: "安装并重启" }).click();
  const confirmText = await t.text(page.getByTestId("update-confirm-text"));
  t.check(confirmText.includes("只有本程序发布者签名的文件才会安装"), "the confirmation says what is checked");
  await t.shot("04-update-confirm");
  await page.getByRole("dialog").getByRole("button", { name: "安装" }).click();
  await page.getByRole("dialog").waitFor({ state: "detached" });
  await error.waitFor();
  const refusal = await t.text(error);
  if (t.wine) t.check(refusal.startsWith("更新文件签名验证失败: "), `an unsigned file is refused: ${refusal}`);
  else t.eq(refusal, "自动更新仅支持 Windows 版本", "only Windows updates itself");
  t.eq(await page.getByTestId("update-handed-over").count(), 0, "nothing was handed over");
  await t.shot("05-update-refused");

  t.step = "address kept";
  // A reloaded page keeps its session; the screen reads the address back from the settings.
  const again = page;
  await again.reload();
  await again.getByRole("tab", { name: "软件更新" }).click();
  await again.getByText("Kelvaro 2.5.0").waitFor();
  await again.waitForFunction(() => /** @type {HTMLInputElement | null} */ (document.querySelector("input[type=url]"))?.value !== "");
  t.eq(await again.getByRole("textbox", { name: "更新描述地址" }).inputValue(), `${base}/desc.json`, "the address is a setting");
});
