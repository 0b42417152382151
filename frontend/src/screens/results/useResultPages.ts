// The scan's files page by page (largest first) for the chosen category, and each category's
// file count; only the answer for the page last asked for reaches the screen.
import { useCallback, useEffect, useRef, useState } from "react";
import { call, errorText } from "../../lib/bridge";
import type { PageResult, ScanResult, ScannedFile } from "../../lib/types";

export const PAGE_SIZE = 50;
const FETCH_CHUNK = 1000;

/** Every file of a category ("" for all), read in chunks. */
export async function allFiles(category: string): Promise<ScannedFile[]> {
  const out: ScannedFile[] = [];
  for (let offset = 0; ; offset += FETCH_CHUNK) {
    const page = await call("scanner", "GetResultPage", offset, FETCH_CHUNK, category);
    const files = page.files ?? [];
    out.push(...files);
    if (files.length < FETCH_CHUNK || out.length >= page.total) return out;
  }
}

export function useResultPages(result: ScanResult) {
  const categories = result.categories ?? [];
  const [filter, setFilter] = useState("");
  const [pageNo, setPageNo] = useState(0);
  const [page, setPage] = useState<PageResult | null>(null);
  const [showing, setShowing] = useState(""); // "category:page" of the rows on screen
  const [counts, setCounts] = useState<Record<string, number>>({});
  const [loadError, setLoadError] = useState<string | null>(null);
  const [loading, setLoading] = useState(false);

  // Counts per category come from the pages' totals.
  useEffect(() => {
    let live = true;
    Promise.all(categories.map((c) => call("scanner", "GetResultPage", 0, 1, c.id).then((p) => [c.id, p.total] as const)))
      .then((pairs) => live && setCounts(Object.fromEntries(pairs)))
      .catch((e) => live && setLoadError(errorText(e)));
    return () => {
      live = false;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [result]);

  // A slow answer for a category the user has already left must not replace the one now chosen.
  const latest = useRef("");
  const loadPage = useCallback(async (category: string, n: number) => {
    const key = `${category}:${n}`;
    latest.current = key;
    setLoading(true);
    try {
      const p = await call("scanner", "GetResultPage", n * PAGE_SIZE, PAGE_SIZE, category);
      if (latest.current !== key) return;
      setPage(p);
      setShowing(key);
      setLoadError(null);
    } catch (e) {
      if (latest.current === key) setLoadError(errorText(e));
    } finally {
      if (latest.current === key) setLoading(false);
    }
  }, []);

  useEffect(() => {
    void loadPage(filter, pageNo);
  }, [filter, pageNo, loadPage]);

  const choose = useCallback((category: string) => {
    setFilter(category);
    setPageNo(0);
  }, []);

  return {
    filter,
    choose,
    pageNo,
    previous: () => setPageNo((n) => n - 1),
    next: () => setPageNo((n) => n + 1),
    page,
    showing,
    counts,
    loadError,
    loading,
  };
}
