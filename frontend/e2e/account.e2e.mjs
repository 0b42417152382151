#!/usr/bin/env node
// The cloud account through the page, against the reference service: register (with the page's
// and the program's own refusals), log in, edit the profile, change the password, send feedback,
// a cleanup's counts uploaded to the account, the login kept across a restart of the program, and
// no password in the log of the program or of the service.
import crypto from "node:crypto";
import fs from "node:fs";
import path from "node:path";
import { e2e } from "./harness.mjs";
import { startApiService } from "./api-service.mjs";

await e2e("account", async (t) => {
  t.step = "start the service";
  const api = await startApiService(t);
  const env = { KELVARO_API_BASE: api.base };
  const name = `u${t.tag}`;
  const password = "初始密码ab"; // 14 bytes
  const newPassword = "new-pass-42";
  const program = await t.startProgram(env);

  t.step = "open the account screen";
  const page = await t.open();
  await page.getByRole("tab", { name: "云账号" }).click();
  const signIn = page.getByRole("region", { name: "登录云账号" });
  await signIn.waitFor();
  await t.shot("01-logged-out");

  t.step = "register";
  await signIn.getByRole("tab", { name: "注册新账号" }).click();
  const reg = page.getByRole("form", { name: "注册" });
  await reg.getByLabel("用户名").fill(name);
  await reg.getByLabel("电子邮箱").fill(`${name}@example.com`);
  await reg.getByLabel("手机号").fill("138 0013 8000");
  const pw = reg.getByLabel(/^密码/);
  const confirm = reg.getByLabel("确认密码");
  await pw.fill(password);
  await confirm.fill("something else");
  await reg.getByRole("button", { name: "注册" }).click();
  t.eq(await t.text(reg.locator("[data-error-text]")), "两次输入的密码不一致", "the page's own check");
  await pw.fill("12345");
  await confirm.fill("12345");
  await reg.getByRole("button", { name: "注册" }).click();
  await reg.getByText("密码长度需为6-18位").waitFor();
  await t.shot("02-register-refused");
  await pw.fill(password);
  await confirm.fill(password);
  await reg.getByRole("button", { name: "注册" }).click();
  await signIn.getByText("注册成功，请登录。").waitFor();

  t.step = "log in";
  const login = page.getByRole("form", { name: "登录" });
  t.eq(await login.getByLabel("用户名").inputValue(), name, "the new name is filled in");
  await login.getByLabel("密码").fill("wrong-password");
  await login.getByRole("button", { name: "登录" }).click();
  t.eq(await t.text(login.locator("[data-error-text]")), "用户名或密码错误", "the service's refusal");
  await login.getByLabel("密码").fill(password);
  await login.getByRole("button", { name: "登录" }).click();
  await page.locator('[data-fact="用户名"]').filter({ hasText: name }).waitFor();
  t.eq(await t.text(page.locator('[data-fact="电子邮箱"]')), `${name}@example.com`, "e-mail shown");
  t.eq(await t.text(page.locator('[data-fact="手机号"]')), "138 0013 8000", "phone shown");
  await t.shot("03-logged-in");

  t.step = "edit the profile";
  const profile = page.getByRole("form", { name: "编辑资料" });
  await profile.getByLabel("电子邮箱").fill("not an address");
  await profile.getByRole("button", { name: "保存资料" }).click();
  t.eq(await t.text(profile.locator("[data-error-text]")), "邮箱格式不正确", "the service's check");
  await profile.getByLabel("电子邮箱").fill(`new-${name}@example.com`);
  await profile.getByRole("button", { name: "保存资料" }).click();
  await profile.getByText("资料已保存。").waitFor();
  t.eq(await t.text(page.locator('[data-fact="电子邮箱"]')), `new-${name}@example.com`, "new e-mail shown");

  t.step = "change the password";
  const pwForm = page.getByRole("form", { name: "修改密码" });
  await pwForm.getByLabel("当前密码").fill(password);
  await pwForm.getByLabel("新密码", { exact: true }).fill("short");
  await pwForm.getByLabel("确认新密码").fill("short");
  await pwForm.getByRole("button", { name: "修改密码" }).click();
  t.eq(await t.text(pwForm.locator("[data-error-text]")), "新密码长度需为6-18位", "length rule");
  await pwForm.getByLabel("当前密码").fill("not-the-password");
  await pwForm.getByLabel("新密码", { exact: true }).fill(newPassword);
  await pwForm.getByLabel("确认新密码").fill(newPassword);
  await pwForm.getByRole("button", { name: "修改密码" }).click();
  t.eq(await t.text(pwForm.locator("[data-error-text]")), "当前密码错误", "wrong current password");
  await pwForm.getByLabel("当前密码").fill(password);
  await pwForm.getByLabel("新密码", { exact: true }).fill(newPassword);
  await pwForm.getByLabel("确认新密码").fill(newPassword);
  await pwForm.getByRole("button", { name: "修改密码" }).click();
  await pwForm.getByText("密码已修改。").waitFor();
  const oldLogin = await api.request("POST", "/api/v1/auth/login", { username: name, password, deviceId: "" });
  t.eq(oldLogin.status, 401, "the old password no longer logs in");

  t.step = "feedback";
  const fb = page.getByRole("form", { name: "意见反馈" });
  const send = fb.getByRole("button", { name: "提交反馈" });
  t.check(await send.isDisabled(), "nothing to send without content");
  await fb.getByRole("radio", { name: "问题报告" }).check();
  await fb.getByLabel("内容").fill("扫描结果很清楚，谢谢！");
  await send.click();
  await fb.getByText("感谢你的反馈，已提交。").waitFor();
  await t.shot("04-forms-done");

  t.step = "a cleanup's counts go to the account";
  const { local, drive } = t.plantFolder("stats");
  const sizes = [120000, 80000];
  sizes.forEach((n, i) => {
    const f = path.join(local, "temp", `${t.tag}-s${i}.tmp`);
    fs.mkdirSync(path.dirname(f), { recursive: true });
    fs.writeFileSync(f, crypto.randomBytes(n));
  });
  await page.getByRole("tab", { name: "垃圾清理" }).click();
  const drives = page.getByRole("textbox", { name: "驱动器或文件夹" });
  await drives.fill(drive);
  await drives.press("Enter");
  await page.getByRole("region", { name: "扫描结果" }).waitFor({ timeout: 120000 });
  await page.locator('[data-category="temp"]').click();
  await page.locator('table[data-showing="temp:0"]').waitFor();
  await page.getByRole("button", { name: "选择本类全部" }).click();
  await page.getByRole("toolbar").getByRole("button", { name: "永久删除" }).click();
  await page.getByRole("dialog").getByRole("button", { name: "永久删除" }).click();
  await page.getByText("已永久删除").waitFor();
  const fresh = await api.request("POST", "/api/v1/auth/login", { username: name, password: newPassword, deviceId: "" });
  t.eq(fresh.status, 200, "the new password logs in");
  let totals = null;
  for (let i = 0; i < 50; i++) {
    totals = (await api.request("GET", "/api/v1/user/profile", undefined, fresh.body.accessToken)).body;
    if (totals.totalCleanups > 0) break;
    await new Promise((r) => setTimeout(r, 200));
  }
  t.eq(totals.totalCleanups, 2, "files cleaned, as uploaded");
  t.eq(totals.totalSpaceFreed, 200000, "bytes freed, as uploaded");
  t.check((await page.getByText("上传清理统计失败").count()) === 0, "no upload error shown");

  t.step = "the login survives a restart";
  const firstCode = await t.stopProgram(program);
  t.eq(firstCode, 0, "first run ends cleanly");
  const refreshes = () => (api.log().match(/\/api\/v1\/auth\/refresh/g) || []).length;
  const refreshesBefore = refreshes();
  await t.startProgram(env);
  const again = await t.open();
  await again.getByRole("tab", { name: "云账号" }).click();
  await again.locator('[data-fact="用户名"]').filter({ hasText: name }).waitFor();
  // The service writes its log line after it has answered: wait for the line, then count.
  for (let i = 0; i < 100 && refreshes() === refreshesBefore; i++) await new Promise((r) => setTimeout(r, 100));
  t.eq(refreshes() - refreshesBefore, 1, "one refresh at start");
  await t.shot("05-after-restart");

  t.step = "no secret in any log";
  for (const p of t.programs) await t.stopProgram(p);
  await api.stop();
  const logs = [["service", api.log()], ...t.programs.map((p, i) => [`program run ${i + 1}`, fs.readFileSync(p.errFile, "utf8")])];
  t.check(logs[0][1].includes("/api/v1/auth/login"), "the service logged its requests");
  t.check(logs[1][1].includes("云服务已连接"), `the program started online: ${logs[1][1]}`);
  for (const [who, text] of logs) {
    for (const secret of [password, newPassword, fresh.body.accessToken, fresh.body.refreshToken]) {
      t.check(!text.includes(secret), `${who} log holds a secret`);
    }
  }
  // The pages keep calling the programs they came from, which this test has stopped.
  const refused = t.consoleErrors.filter((e) => e.includes("ERR_CONNECTION_REFUSED"));
  t.consoleErrors.splice(0, t.consoleErrors.length, ...t.consoleErrors.filter((e) => !refused.includes(e)));
});
