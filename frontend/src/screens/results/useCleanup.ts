// The cleanup of the picked files: the confirmation asked for, the call, and what it left
// behind (the paths now gone, the result or the failure).
import { useState, type Dispatch, type SetStateAction } from "react";
import { call, errorText } from "../../lib/bridge";
import type { Selection } from "../../lib/selection";
import type { CleanRequest, CleanResult } from "../../lib/types";

export interface CleanOutcome {
  result: CleanResult;
  recycle: boolean;
}

export function useCleanup(selection: Selection, setSelection: Dispatch<SetStateAction<Selection>>, onCleaned: (r: CleanResult) => void) {
  const [cleaned, setCleaned] = useState<ReadonlySet<string>>(new Set());
  const [confirm, setConfirm] = useState<{ recycle: boolean } | null>(null);
  const [cleaning, setCleaning] = useState(false);
  const [cleanResult, setCleanResult] = useState<CleanOutcome | null>(null);
  const [cleanError, setCleanError] = useState<string | null>(null);

  const clean = async (recycle: boolean) => {
    setConfirm(null);
    setCleaning(true);
    setCleanError(null);
    const request: CleanRequest = {
      taskType: recycle ? "junk_recycle" : "junk_delete",
      fileIds: selection.paths(),
      useRecycleBin: recycle,
    };
    try {
      const r = await call("cleaner", "ExecuteClean", request);
      const gone = r.cleanedPaths ?? [];
      setCleaned((old) => new Set([...old, ...gone]));
      setSelection((sel) => sel.without(request.fileIds));
      setCleanResult({ result: r, recycle });
      onCleaned(r);
    } catch (e) {
      setCleanError(errorText(e));
    } finally {
      setCleaning(false);
    }
  };

  return {
    cleaned,
    confirm,
    ask: (recycle: boolean) => setConfirm({ recycle }),
    cancel: () => setConfirm(null),
    clean,
    cleaning,
    cleanResult,
    cleanError,
  };
}
