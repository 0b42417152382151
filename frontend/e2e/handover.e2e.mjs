#!/usr/bin/env node
// A second start while the first instance runs without a page (its window just closed): the
// second hands over and ends, and the first opens a new window, on a new launch token.
import { e2e } from "./harness.mjs";

await e2e("handover", async (t) => {
  await t.installStandIn();
  // The browser a page is handed over to runs already.
  await t.launchBrowser();
  t.standIn("load exit");

  t.step = "first start";
  const first = t.startWindowed();
  const opened = await t.handedOver();
  const page = await t.openHandedOver(opened.local);
  const port = new URL(page.url()).port;
  await page.context().close();

  t.step = "second start";
  const second = t.startWindowed();
  t.eq(await t.exitWithin(second, 60000), 0, "the second start ends with status 0");
  t.check(!t.log(second).includes("启动完成"), `the second start did not serve: ${t.log(second)}`);
  const again = await t.handedOver(30000);
  t.eq(t.standInStarts().length, 2, "the first instance started a browser again");
  t.check(again.given !== opened.given, "on a launch page of its own");

  t.step = "the new window";
  const page2 = await t.openHandedOver(again.local);
  t.eq(new URL(page2.url()).port, port, "served by the first instance");
  await page2.getByRole("tab", { name: "清理历史" }).click();
  await page2.getByTestId("task-count").filter({ hasText: "0" }).waitFor();
  t.eq(await t.exitWithin(first, 12000), null, "the first instance lives on with its new page");
  await t.shot("01-new-window", page2);
  await page2.context().close();
  t.eq(await t.exitWithin(first, 40000), 0, "and ends once that page has closed");
  t.check(t.log(first).includes("Kelvaro 已退出"), "the shut-down ran");
});
