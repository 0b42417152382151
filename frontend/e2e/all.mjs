#!/usr/bin/env node
// Runs every browser test (*.e2e.mjs) in turn with the same arguments (see harness.mjs), each in
// a process of its own, and ends with the count of those that passed and failed.
//
//   node e2e/all.mjs --program PATH --out DIR [--wine] [--helpers DIR] [NAME ...]
// NAMEs (clean, update, ...) pick some tests instead of all of them.
import { spawnSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const args = process.argv.slice(2);
const options = [];
const names = [];
for (let i = 0; i < args.length; i++) {
  if (args[i] === "--wine") options.push(args[i]);
  else if (args[i].startsWith("--")) options.push(args[i], args[++i]);
  else names.push(args[i]);
}
const all = fs
  .readdirSync(here)
  .filter((f) => f.endsWith(".e2e.mjs"))
  .map((f) => f.slice(0, -".e2e.mjs".length))
  .sort();
const unknown = names.filter((n) => !all.includes(n));
if (unknown.length > 0) {
  console.error(`no such browser test: ${unknown.join(", ")} (there are ${all.join(", ")})`);
  process.exit(2);
}
const failed = [];
const chosen = names.length > 0 ? names : all;
for (const name of chosen) {
  console.log(`== ${name}`);
  const r = spawnSync(process.execPath, [path.join(here, `${name}.e2e.mjs`), ...options], { stdio: "inherit" });
  if (r.status !== 0) failed.push(name);
}
if (failed.length > 0) console.log(`failed: ${failed.join(", ")}`);
console.log(`${chosen.length - failed.length} passed, ${failed.length} failed`);
process.exit(failed.length > 0 ? 1 : 0);
