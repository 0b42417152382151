/// <reference types="node" />
import { execFileSync } from "node:child_process";
import { describe, expect, it } from "vitest";
import { API, BACKEND_TEXT } from "./api";

// The program's own listing of what it binds (kelvaro_page_api, named by the build's test run).
const listing = process.env.KELVARO_PAGE_API;

function sortedNames(services: Record<string, object | string[]>): Record<string, string[]> {
  return Object.fromEntries(
    Object.entries(services).map(([service, methods]) => [service, (Array.isArray(methods) ? [...methods] : Object.keys(methods)).sort()]),
  );
}

describe("the method map", () => {
  it.skipIf(!listing)("names exactly the methods the program binds, and its fixed texts as the program has them", () => {
    const bound = JSON.parse(execFileSync(listing!, { encoding: "utf8", timeout: 60_000 })) as {
      methods: Record<string, string[]>;
      texts: Record<string, string>;
    };
    expect(sortedNames(API)).toEqual(sortedNames(bound.methods));
    expect(BACKEND_TEXT.noRows).toBe(bound.texts.noRows);
    expect(BACKEND_TEXT.notLoggedIn).toBe(bound.texts.notLoggedIn);
  });
});
