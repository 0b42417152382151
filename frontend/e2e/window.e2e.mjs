#!/usr/bin/env node
// The program in window mode, with a stand-in browser: the browser starts on a launch page that
// only the user can read (never on the launch URL, whose token would show in the process list),
// and the program lives as long as its page does, whatever the browser process did:
//   - a browser that hands the page to one already running and exits at once: the program stays
//     while the page lives (here in a real headless chromium) and ends after it closed;
//   - a browser that stays: the launch token goes to it and its descendants alone, so a page
//     opened in another browser gets no session (under Wine, which names no owner of a
//     connection, it does, and closing the page ends the program all the same);
//   - a browser that ends without showing the page: the program ends after the grace period, not
//     after the minute a starting browser gets.
import fs from "node:fs";
import { e2e } from "./harness.mjs";

// The grace period is 10 s; these leave room for a loaded machine.
const GRACE_MS = 10000;
const ENDS_WITHIN_MS = 40000;

await e2e("window", async (t) => {
  await t.installStandIn();
  // The browser a page is handed over to runs already.
  await t.launchBrowser();

  t.step = "a browser that hands the page over and exits";
  t.standIn("load exit");
  const p = t.startWindowed();
  const { given, local } = await t.handedOver();
  const starts = t.standInStarts();
  t.eq(starts.length, 1, "the browser was started once");
  const launchPage = t.filePath(given);
  t.check(given.startsWith("file:///") && launchPage.startsWith(t.dataFolder), `started on a launch page in the data folder: ${given}`);
  const html = fs.readFileSync(launchPage, "utf8");
  const token = /#launch=([0-9a-f]{64})/.exec(html)?.[1];
  t.check(!!token, `the launch page forwards to the launch URL: ${html}`);
  t.check(!!token && !starts[0].args.some((a) => a.includes(token)), `no argument holds the token: ${starts[0].args.join(" ")}`);
  t.check(starts[0].args.includes(`--app=${given}`), `an app window on the launch page: ${starts[0].args.join(" ")}`);
  if (!t.wine) t.eq(fs.statSync(launchPage).mode & 0o777, 0o600, "the launch page is the user's alone");

  const page = await t.openHandedOver(local);
  t.eq(await page.title(), "Kelvaro", "window title");
  t.check(!page.url().includes("launch="), "the token left the address bar");
  // Once the session is open the launch page has served its purpose.
  for (let i = 0; i < 100 && fs.existsSync(launchPage); i++) await new Promise((r) => setTimeout(r, 100));
  t.check(!fs.existsSync(launchPage), "the launch page is removed once the session opened");
  await t.shot("01-handed-over", page);

  // The browser process is long gone; the page keeps the program beyond the grace period.
  t.eq(await t.exitWithin(p, GRACE_MS + 3000), null, "the program outlives its browser process while the page lives");
  await page.getByRole("tab", { name: "清理历史" }).click();
  await page.getByTestId("task-count").filter({ hasText: "0" }).waitFor();

  await page.context().close();
  const began = Date.now();
  const code = await t.exitWithin(p, ENDS_WITHIN_MS);
  t.eq(code, 0, "the program ends with status 0 once the page has closed");
  t.check(Date.now() - began >= GRACE_MS - 1000, `not before the grace period: ${Date.now() - began} ms`);
  t.check(t.log(p).includes("Kelvaro 已退出"), `the shut-down ran: ${t.log(p)}`);

  t.step = "a browser that stays";
  t.standIn("load stay");
  const q = t.startWindowed();
  const second = await t.handedOver();
  if (t.wine) {
    // Wine names no owner of a connection: the launch token cannot be bound to the browser the
    // program started, so the page opened elsewhere gets its session (said in the log).
    const page2 = await t.openHandedOver(second.local);
    await page2.reload();
    await page2.getByRole("tablist").waitFor();
    t.eq(await t.exitWithin(q, 2000), null, "a reload keeps the program");
    await page2.context().close();
    t.eq(await t.exitWithin(q, ENDS_WITHIN_MS), 0, "closing the page ends the program though the browser still runs");
  } else {
    // The browser the program started still runs, so the launch token goes to it and its
    // descendants alone: a browser it did not start, here with the launch page in hand, gets no
    // session.
    const context = await (await t.launchBrowser()).newContext({ locale: "zh-CN" });
    const page2 = await context.newPage();
    await page2.goto(second.local);
    await page2.getByText("无法连接到 Kelvaro").waitFor();
    t.check(t.log(q).includes("not from the browser the program started"), `the refusal is logged: ${t.log(q)}`);
    await context.close();
    t.eq(await t.stopProgram(q), 0, "the program stops cleanly");
  }
  t.check(t.log(q).includes("Kelvaro 已退出"), "the shut-down ran");
  t.stopStandIns();

  t.step = "a browser that ends without showing the page";
  t.standIn("noload exit");
  const r = t.startWindowed();
  t.eq(await t.exitWithin(r, ENDS_WITHIN_MS), 0, "the program ends once its window's process ended without a page");
  t.check(t.log(r).includes("Kelvaro 已退出"), "the shut-down ran");
});
