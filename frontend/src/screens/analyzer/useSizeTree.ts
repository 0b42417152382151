// Browsing the size tree of the last analysis: the level shown and the trail of folders down to
// it. Each step reads one level from the program.
import { useCallback, useState } from "react";
import { call, errorText } from "../../lib/bridge";
import type { DirEntry } from "../../lib/types";

export type Crumb = { path: string; name: string };

/** Entries read for one level. */
const LEVEL_LIMIT = 100;

export interface SizeTree {
  crumbs: Crumb[];
  node: DirEntry | null;
  loading: boolean;
  error: string | null;
  /** Shows the last folder of `trail`; the trail changes only once it has been read. */
  browse: (trail: Crumb[]) => Promise<void>;
  /** Goes one level down into a folder that has something inside. */
  enter: (entry: DirEntry) => void;
  clear: () => void;
}

export function useSizeTree(): SizeTree {
  const [crumbs, setCrumbs] = useState<Crumb[]>([]);
  const [node, setNode] = useState<DirEntry | null>(null);
  const [loading, setLoading] = useState(false);
  const [error, setError] = useState<string | null>(null);

  const browse = useCallback(async (trail: Crumb[]) => {
    const here = trail[trail.length - 1];
    setLoading(true);
    setError(null);
    try {
      setNode(await call("analyzer", "GetTree", here.path, LEVEL_LIMIT));
      setCrumbs(trail);
    } catch (e) {
      setError(errorText(e));
    } finally {
      setLoading(false);
    }
  }, []);

  const clear = useCallback(() => {
    setError(null);
    setNode(null);
    setCrumbs([]);
  }, []);

  const enter = (entry: DirEntry) => {
    if (entry.isDir && entry.hasChild) void browse([...crumbs, { path: entry.path, name: entry.name }]);
  };

  return { crumbs, node, loading, error, browse, enter, clear };
}
