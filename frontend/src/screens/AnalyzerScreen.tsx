// The disk-space analyzer: pick a drive or type a folder, follow the run's progress (and cancel
// it), then see the largest folders and browse the size tree level by level, with a treemap of
// the level shown and breadcrumbs back up. A folder can be shown in the file manager.
import { useState } from "react";
import { call, errorText } from "../lib/bridge";
import { Screen } from "../components";
import { RunPanel } from "./analyzer/RunPanel";
import { SizeMap } from "./analyzer/SizeMap";
import { TopFolders } from "./analyzer/TopFolders";
import { useAnalysis } from "./analyzer/useAnalysis";
import { useSizeTree } from "./analyzer/useSizeTree";

export function AnalyzerScreen({ active }: { active: boolean }) {
  const tree = useSizeTree();
  const run = useAnalysis(active, tree);
  const [openError, setOpenError] = useState<string | null>(null);

  const start = (root: string) => {
    setOpenError(null);
    void run.start(root);
  };

  const openFolder = async (path: string) => {
    setOpenError(null);
    try {
      await call("analyzer", "OpenLocation", path, true);
    } catch (e) {
      setOpenError(errorText(e));
    }
  };

  return (
    <Screen title="磁盘空间分析" subtitle="找出驱动器或文件夹的空间都用在了哪里。">
      <RunPanel run={run} onStart={start} />
      {run.result && <TopFolders result={run.result} openError={openError} onOpen={(p) => void openFolder(p)} />}
      {tree.crumbs.length > 0 && <SizeMap tree={tree} onOpen={(p) => void openFolder(p)} />}
    </Screen>
  );
}
