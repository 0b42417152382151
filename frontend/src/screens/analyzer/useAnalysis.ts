// One analysis run: started, followed until it ends (also one started before the page was
// loaded), cancelled; its result, whose root the size tree then shows.
import { useCallback, useEffect, useRef, useState } from "react";
import { call, errorText } from "../../lib/bridge";
import { useRepeater } from "../../lib/repeater";
import type { AnalyzeProgress, DirAnalysis } from "../../lib/types";
import type { SizeTree } from "./useSizeTree";

const POLL_MS = 400;
/** After a failed reading the next waits longer. */
const BACK_OFF_MS = POLL_MS * 5;
/** Folders in the result's list of the largest. */
const TOP_COUNT = 50;

export interface Analysis {
  progress: AnalyzeProgress | null;
  scanning: boolean;
  error: string | null;
  result: DirAnalysis | null;
  start: (root: string) => Promise<void>;
  cancel: () => Promise<void>;
}

export function useAnalysis(active: boolean, tree: Pick<SizeTree, "browse" | "clear">): Analysis {
  const [progress, setProgress] = useState<AnalyzeProgress | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [result, setResult] = useState<DirAnalysis | null>(null);
  const { browse, clear } = tree;

  const finished = useCallback(
    async (p: AnalyzeProgress) => {
      if (p.phase === "cancelled") return;
      try {
        const r = await call("analyzer", "GetResult");
        setResult(r);
        setError(null);
        await browse([{ path: r.rootPath, name: r.rootPath }]);
      } catch (e) {
        setResult(null);
        clear();
        setError(errorText(e));
      }
    },
    [browse, clear],
  );

  const poller = useRepeater(async () => {
    try {
      const p = await call("analyzer", "GetProgress");
      if (p.phase === "scanning") {
        setProgress(p);
        return;
      }
      // The run's figures arrive before its end is shown: never the last run's under "分析完成".
      await finished(p);
      setProgress(p);
      return "stop";
    } catch (e) {
      setError(errorText(e));
      return { pauseMs: BACK_OFF_MS };
    }
  }, POLL_MS);

  // A run that was started before the page was (re)loaded is followed as well.
  const checked = useRef(false);
  useEffect(() => {
    if (!active || checked.current) return;
    checked.current = true;
    call("analyzer", "GetProgress")
      .then((p) => {
        setProgress(p);
        if (p.phase === "scanning") poller.start();
        else if (p.phase === "done") void finished(p);
      })
      .catch((e) => setError(errorText(e)));
  }, [active, poller, finished]);

  const start = async (root: string) => {
    setError(null);
    clear();
    try {
      await call("analyzer", "StartAnalyze", root.trim(), 0, TOP_COUNT, 0);
      setProgress({ phase: "scanning", filesScanned: 0, dirsScanned: 0, totalSize: 0, percent: 0 });
      poller.start();
    } catch (e) {
      setError(errorText(e));
    }
  };

  const cancel = async () => {
    try {
      await call("analyzer", "CancelAnalyze");
    } catch (e) {
      setError(errorText(e));
    }
  };

  return { progress, scanning: progress?.phase === "scanning", error, result, start, cancel };
}
