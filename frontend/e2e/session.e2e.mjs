#!/usr/bin/env node
// The page's session: the window is titled "Kelvaro"; a reload renews the session with the CSRF
// token the tab kept; the session cookie alone (which a browser sends to every loopback server,
// whatever its port) never yields the token, in the page or in another window that has the cookie.
import { e2e } from "./harness.mjs";

await e2e("session", async (t) => {
  t.step = "open";
  const page = await t.open();
  t.eq(await page.title(), "Kelvaro", "window title");
  const kept = await page.evaluate(() => sessionStorage.getItem("kelvaro.csrf"));
  t.check(/^[0-9a-f]{64}$/.test(kept ?? ""), `the CSRF token is kept in the tab: ${kept}`);

  t.step = "the cookie alone";
  const asked = await page.evaluate(async () => {
    const res = await fetch("/api/session", { method: "POST", headers: { "Content-Type": "application/json" }, body: "{}" });
    return { status: res.status, body: await res.text() };
  });
  t.eq(asked.status, 401, "a renewal with the cookie alone is refused");
  t.check(!asked.body.includes(kept), "and yields no token");

  t.step = "reload";
  await page.reload();
  await page.getByRole("tablist").waitFor();
  await page.getByRole("tab", { name: "清理历史" }).click();
  await page.getByTestId("task-count").filter({ hasText: "0" }).waitFor();
  await t.shot("01-reloaded");

  t.step = "another window with the cookie";
  const cookies = await page.context().cookies();
  t.check(
    cookies.some((c) => c.name === "kelvaro_session" && c.httpOnly && c.sameSite === "Strict"),
    "the session cookie",
  );
  const other = await (await t.launchBrowser()).newContext({ viewport: { width: 960, height: 640 } });
  await other.addCookies(cookies);
  const stranger = await other.newPage();
  await stranger.goto(new URL("/", page.url()).href);
  const refused = stranger.getByRole("alert");
  await refused.waitFor();
  const text = await t.text(refused);
  t.check(text.includes("无法连接到 Kelvaro") && text.includes("no valid session"), text);
  await stranger.screenshot({ path: `${t.shots}/02-cookie-only.png` });
  await other.close();
});
