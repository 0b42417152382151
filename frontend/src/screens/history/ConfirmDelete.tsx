// Asks before one record or the whole history goes; the files themselves stay deleted.
import { Button, Dialog, DialogActions, DialogBody, DialogContent, DialogSurface, DialogTitle } from "@fluentui/react-components";
import { formatCount, formatTime } from "../../lib/format";
import type { CleanupTask } from "../../lib/types";

export type DeleteAsk = { kind: "one"; task: CleanupTask } | { kind: "all" };

function askText(ask: DeleteAsk, count: number): string {
  return ask.kind === "all"
    ? `将删除全部 ${formatCount(count)} 条清理记录及其文件清单，统计随之归零。已删除的文件不会因此恢复。`
    : `将删除 ${formatTime(ask.task.startedAt)} 的清理记录及其 ${formatCount(ask.task.filesCleaned)} 个文件的清单。已删除的文件不会因此恢复。`;
}

export function ConfirmDelete({
  ask,
  count,
  onCancel,
  onConfirm,
}: {
  ask: DeleteAsk | null;
  /** Records in the whole history. */
  count: number;
  onCancel: () => void;
  onConfirm: () => void;
}) {
  return (
    <Dialog open={ask !== null} onOpenChange={(_, d) => !d.open && onCancel()}>
      <DialogSurface aria-label="确认删除记录">
        <DialogBody>
          <DialogTitle>{ask?.kind === "all" ? "清空全部记录？" : "删除这条记录？"}</DialogTitle>
          <DialogContent>{ask && askText(ask, count)}</DialogContent>
          <DialogActions>
            <Button appearance="secondary" onClick={onCancel}>
              取消
            </Button>
            <Button appearance="primary" onClick={onConfirm}>
              删除记录
            </Button>
          </DialogActions>
        </DialogBody>
      </DialogSurface>
    </Dialog>
  );
}
