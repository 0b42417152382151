#!/usr/bin/env node
// Community rule files through the real program's page: add a winapp2.ini file in the settings
// screen (its problems named by line), see the detected entry on the scan form (an entry whose
// program is absent is not offered), tick it, scan only what it names, and clean its files
// permanently: the excluded, unmatched and out-of-folder files stay, and of the folders the
// cleanup emptied (REMOVESELF) only those that hold nothing more go. Under Wine the entry's
// registry key, planted with reg in the test's prefix, is listed, confirmed, backed up and
// removed, and the backup brings it back; natively there is no registry and nothing is offered.
import { spawnSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { e2e } from "./harness.mjs";

await e2e("rules", async (t) => {
  const { local, drive } = t.plantFolder("rules");
  const tag = t.tag;
  const files = {
    [`App/Logs/${tag}-a.log`]: "aaaa",
    [`App/Logs/deep/${tag}-b.log`]: "bbbbbb",
    [`App/Logs/${tag}-keep.log`]: "keep",
    [`App/Logs/${tag}-c.txt`]: "not a log",
    [`Other/${tag}-d.log`]: "elsewhere",
  };
  for (const [rel, data] of Object.entries(files)) {
    const f = path.join(local, ...rel.split("/"));
    fs.mkdirSync(path.dirname(f), { recursive: true });
    fs.writeFileSync(f, data);
  }
  const at = (rel) => path.join(local, ...rel.split("/"));
  // Natively the rule's variable is given by the environment (there are no Windows known
  // folders); under Wine the rule names the planted folder by its drive path.
  let root = drive;
  if (!t.wine) {
    t.env.APPDATA = local;
    root = "%AppData%";
  }
  // reg in the test's prefix; its output goes through a file, since Wine's session processes
  // outlive it and would hold a pipe open.
  const reg = (...args) => {
    const out = path.join(t.scratch, "reg-out.txt");
    const fd = fs.openSync(out, "w");
    const r = spawnSync("/usr/lib/wine/wine64", ["reg", ...args], { env: t.env, stdio: ["ignore", fd, fd], timeout: 120000 });
    fs.closeSync(fd);
    return { status: r.status, out: fs.readFileSync(out, "latin1") };
  };
  const testKey = `HKEY_CURRENT_USER\\Software\\KelvaroE2E-${tag}`;
  const ruleKey = `HKCU\\Software\\KelvaroE2E-${tag}\\App\\Recent`;
  if (t.wine) {
    t.onCleanup(() => reg("delete", testKey, "/f"));
    const added = reg("add", `${testKey}\\App\\Recent`, "/v", "a", "/d", `one ${tag}`, "/f");
    if (!t.check(added.status === 0, `reg add: ${added.out}`)) return;
  }
  const ruleFile = path.join(t.scratch, "e2e rules.ini");
  fs.writeFileSync(
    ruleFile,
    [
      "; written by the browser test",
      `[E2E Logs ${tag} *]`,
      "LangSecRef=3024",
      `DetectFile=${root}\\App`,
      "Warning=Only the test's own logs.",
      `FileKey1=${root}\\App\\Logs|*.log|REMOVESELF`,
      `ExcludeKey1=FILE|${root}\\App\\Logs|${tag}-keep.log`,
      `RegKey1=${ruleKey}`,
      `[Missing ${tag} *]`,
      `DetectFile=${root}\\Nope`,
      `FileKey1=${root}\\Nope|*.*`,
      `[Broken ${tag} *]`,
      "Colour=red",
      `FileKey1=${root}\\X|*.*`,
      "",
    ].join("\r\n"),
  );

  t.step = "add the rule file";
  const page = await t.open();
  await page.getByRole("tab", { name: "设置" }).click();
  const section = page.getByRole("region", { name: "社区清理规则" });
  await section.waitFor();
  await section.getByLabel("选择规则文件").setInputFiles(ruleFile);
  await section.getByText("已添加 user-e2e_rules.ini：2 个条目。").waitFor();
  const problems = await t.text(section.getByRole("list", { name: "user-e2e_rules.ini 中未采用的内容" }));
  t.check(problems.includes("第 13 行") && problems.includes("未知的键"), `the unknown key is named by its line: ${problems}`);
  await t.shot("01-rule-file");

  t.step = "tick the detected entry and scan it alone";
  await page.getByRole("tab", { name: "垃圾清理" }).click();
  const rules = page.getByRole("group", { name: "社区规则" });
  await rules.waitFor();
  const entry = rules.getByRole("checkbox", { name: new RegExp(`E2E Logs ${tag}`) });
  await entry.waitFor();
  t.eq(await rules.getByRole("checkbox", { name: new RegExp(`Missing ${tag}`) }).count(), 0, "an absent program is not offered");
  await entry.check();
  for (const name of ["系统临时文件", "系统缓存文件", "应用日志文件", "回收站内容"]) {
    const box = page.getByRole("checkbox", { name });
    if (await box.isChecked()) await box.uncheck();
  }
  await page.getByRole("textbox", { name: "驱动器或文件夹" }).fill(drive);
  await page.getByRole("button", { name: "开始扫描" }).click();
  const results = page.getByRole("region", { name: "扫描结果" });
  await results.waitFor({ timeout: 120000 });
  const summary = await t.text(results);
  t.check(summary.includes("找到文件\n2"), `two files found: ${summary}`);
  await page.locator("tr[data-path]").first().waitFor();
  const listed = await page.locator("tr[data-path]").evaluateAll((els) => els.map((e) => e.getAttribute("data-path")));
  const names = listed.map((p) => p.split(/[\\/]/).pop()).sort();
  t.eq(JSON.stringify(names), JSON.stringify([`${tag}-a.log`, `${tag}-b.log`]), "the rule's files and no others");
  t.check(summary.includes(`E2E Logs ${tag}`), `the entry is a category of its own: ${summary}`);
  await t.shot("02-rule-scan");

  t.step = "clean them";
  await page.getByRole("button", { name: "选择全部文件" }).click();
  await page.getByRole("toolbar").getByRole("button", { name: "永久删除" }).click();
  await page.getByRole("dialog").getByRole("button", { name: "永久删除" }).click();
  await page.getByText("已永久删除").waitFor();
  t.check(!fs.existsSync(at(`App/Logs/${tag}-a.log`)) && !fs.existsSync(at(`App/Logs/deep/${tag}-b.log`)), "the rule's files are gone");
  for (const rel of [`App/Logs/${tag}-keep.log`, `App/Logs/${tag}-c.txt`, `Other/${tag}-d.log`])
    t.check(fs.existsSync(at(rel)), `${rel} stays`);
  t.check(!fs.existsSync(at("App/Logs/deep")), "the folder the cleanup emptied is gone");
  t.check(fs.existsSync(at("App/Logs")), "the rule's folder, still holding files, stays");

  t.step = "the entry's registry key";
  const registryButton = page.getByRole("button", { name: new RegExp(`E2E Logs ${tag}.* 的注册表项`) });
  if (!t.wine) {
    t.eq(await registryButton.count(), 0, "no registry, nothing offered");
  } else {
    await registryButton.click();
    const dialog = page.getByRole("dialog");
    const listed = await t.text(dialog.getByRole("list", { name: "将删除的注册表项" }));
    t.eq(listed.trim(), ruleKey, "the dialog lists exactly the key that will go");
    await t.shot("03-rule-registry");
    await dialog.getByRole("button", { name: "备份并删除" }).click();
    const outcome = page.getByTestId("rule-registry-result");
    await outcome.waitFor({ timeout: 120000 });
    const text = await t.text(outcome);
    t.check(text.includes("已删除 1 项"), `one key removed: ${text}`);
    t.check(reg("query", `${testKey}\\App\\Recent`).status !== 0, "the key is gone");
    const m = /备份文件：(.*\.reg)/.exec(text);
    if (t.check(!!m, `the backup file is named: ${text}`)) {
      const imported = reg("import", m[1].trim());
      t.check(imported.status === 0, `reg import of the backup: ${imported.out}`);
      const back = reg("query", `${testKey}\\App\\Recent`, "/v", "a");
      t.check(back.status === 0 && back.out.includes(`one ${tag}`), `the backup brings the value back: ${back.out}`);
    }
  }

  t.step = "the choice is kept";
  await page.reload();
  await page.getByRole("tab", { name: "垃圾清理" }).click();
  await page
    .getByRole("group", { name: "社区规则" })
    .getByRole("checkbox", { name: new RegExp(`E2E Logs ${tag}`) })
    .waitFor();
  t.check(
    await page
      .getByRole("group", { name: "社区规则" })
      .getByRole("checkbox", { name: new RegExp(`E2E Logs ${tag}`) })
      .isChecked(),
    "the ticked entry stays ticked",
  );
});
