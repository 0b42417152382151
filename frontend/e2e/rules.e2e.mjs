#!/usr/bin/env node
// Community rule files through the real program's page: add a winapp2.ini file in the settings
// screen (its problems named by line), see the detected entry on the scan form (an entry whose
// program is absent is not offered), tick it, scan only what it names, and clean its files
// permanently: the excluded, unmatched and out-of-folder files stay.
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
  const ruleFile = path.join(t.scratch, "e2e rules.ini");
  fs.writeFileSync(
    ruleFile,
    [
      "; written by the browser test",
      `[E2E Logs ${tag} *]`,
      "LangSecRef=3024",
      `DetectFile=${root}\\App`,
      "Warning=Only the test's own logs.",
      `FileKey1=${root}\\App\\Logs|*.log|RECURSE`,
      `ExcludeKey1=FILE|${root}\\App\\Logs|${tag}-keep.log`,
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
  t.check(problems.includes("第 12 行") && problems.includes("未知的键"), `the unknown key is named by its line: ${problems}`);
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
