// The machine's drives as the program lists them (GetDrives), for every screen that offers a
// choice of drives, and the editing of a typed list of locations by drive.
import { useCallback, useEffect, useState } from "react";
import { call, errorText } from "./bridge";
import { parseDrives } from "./categories";
import type { DriveInfo } from "./types";

export interface DriveList {
  /** null until the first answer, and after a failure. */
  drives: DriveInfo[] | null;
  error: string | null;
  reload: () => void;
}

export function useDrives(): DriveList {
  const [drives, setDrives] = useState<DriveInfo[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [version, setVersion] = useState(0);
  useEffect(() => {
    let live = true;
    call("sysinfo", "GetDrives")
      .then((d) => {
        if (!live) return;
        setDrives(d ?? []);
        setError(null);
      })
      .catch((e) => {
        if (!live) return;
        setDrives(null);
        setError(errorText(e));
      });
    return () => {
      live = false;
    };
  }, [version]);
  const reload = useCallback(() => setVersion((v) => v + 1), []);
  return { drives, error, reload };
}

// "c:" and "C:\\" name the drive C:; folders and Linux mount points are compared as written.
function sameLocation(a: string, b: string): boolean {
  const drive = (s: string) => {
    const m = /^([A-Za-z]:)\\?$/.exec(s);
    return m ? m[1].toUpperCase() : null;
  };
  const da = drive(a);
  const db = drive(b);
  if (da !== null || db !== null) return da === db;
  return a === b;
}

/** Whether a typed list of locations holds the drive. */
export function hasDrive(text: string, letter: string): boolean {
  return parseDrives(text).some((x) => sameLocation(x, letter));
}

/** The typed list with the drive added at its end, or taken out where it was. */
export function toggleDrive(text: string, letter: string): string {
  const list = parseDrives(text);
  const kept = list.filter((x) => !sameLocation(x, letter));
  if (kept.length === list.length) kept.push(letter);
  return kept.join(", ");
}
