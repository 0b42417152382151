import { describe, expect, it } from "vitest";
import { hasDrive, toggleDrive } from "./drives";

describe("picking drives into the typed list", () => {
  it.each([
    ["", "C:", "C:"],
    ["C:", "D:", "C:, D:"],
    ["C:, D:", "C:", "D:"],
    ["c:", "C:", ""],
    ["C:\\", "C:", ""],
    ["D:\\data, C:", "D:", "D:\\data, C:, D:"], // a folder on D: is not the drive
    ["/, /home", "/home", "/"],
    ["/home", "/", "/home, /"],
    ["/Home", "/home", "/Home, /home"], // Linux names keep their case
    ["C:；D:", "E:", "C:, D:, E:"],
  ])("%j toggling %s → %j", (text, letter, want) => expect(toggleDrive(text, letter)).toBe(want));

  it.each([
    ["C:, D:", "D:", true],
    ["c:\\", "C:", true],
    ["C:\\Windows", "C:", false],
    ["", "C:", false],
    ["/", "/", true],
  ])("%j has %s: %s", (text, letter, want) => expect(hasDrive(text, letter)).toBe(want));
});
