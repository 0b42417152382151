// The history as the screen shows it: the totals and months, and one page of tasks, read again
// whenever the screen is shown, the history changes or another page is chosen.
import { useCallback, useEffect, useState } from "react";
import { call, errorText } from "../../lib/bridge";
import { pageCount } from "../../lib/selection";
import type { CleanupTask, MonthStat } from "../../lib/types";

export const PAGE_SIZE = 10;

export interface Totals {
  total: number;
  today: number;
  count: number;
}

export interface History {
  totals: Totals | null;
  months: MonthStat[];
  statsError: string | null;
  tasks: CleanupTask[];
  tasksError: string | null;
  loading: boolean;
  pageNo: number;
  pages: number;
  setPageNo: (update: (n: number) => number) => void;
  /** Reads the shown page again (after a change). */
  reload: () => Promise<void>;
}

export function useHistory(active: boolean, version: number): History {
  const [totals, setTotals] = useState<Totals | null>(null);
  const [months, setMonths] = useState<MonthStat[]>([]);
  const [statsError, setStatsError] = useState<string | null>(null);
  const [tasks, setTasks] = useState<CleanupTask[]>([]);
  const [pageNo, setPageNo] = useState(0);
  const [tasksError, setTasksError] = useState<string | null>(null);
  const [loading, setLoading] = useState(false);

  const load = useCallback(async (n: number) => {
    setLoading(true);
    try {
      let page = n;
      try {
        const [total, today, count, monthly] = await Promise.all([
          call("storage", "GetTotalFreedBytes"),
          call("storage", "GetDailyCleanedBytes"),
          call("storage", "GetTaskCount"),
          call("storage", "GetMonthlyStats"),
        ]);
        setTotals({ total, today, count });
        setMonths(monthly ?? []);
        setStatsError(null);
        page = Math.min(n, Math.max(0, pageCount(count, PAGE_SIZE) - 1));
        if (page !== n) setPageNo(page);
      } catch (e) {
        setStatsError(errorText(e));
      }
      // The list fails on its own: its error shows with it, and rows of an earlier read go.
      try {
        const list = await call("storage", "GetTasks", PAGE_SIZE, page * PAGE_SIZE);
        setTasks(list ?? []);
        setTasksError(null);
      } catch (e) {
        setTasks([]);
        setTasksError(errorText(e));
      }
    } finally {
      setLoading(false);
    }
  }, []);

  useEffect(() => {
    if (active) void load(pageNo);
  }, [active, version, pageNo, load]);

  return {
    totals,
    months,
    statsError,
    tasks,
    tasksError,
    loading,
    pageNo,
    pages: pageCount(totals?.count ?? 0, PAGE_SIZE),
    setPageNo,
    reload: () => load(pageNo),
  };
}
