// The question asked before a cleanup: how many files, how large, and whether they come back.
import { Button, Dialog, DialogActions, DialogBody, DialogContent, DialogSurface, DialogTitle } from "@fluentui/react-components";
import { formatBytes, formatCount } from "../../lib/format";

export function ConfirmClean({
  confirm,
  count,
  bytes,
  onCancel,
  onConfirm,
}: {
  /** Null while no cleanup is being asked for. */
  confirm: { recycle: boolean } | null;
  count: number;
  bytes: number;
  onCancel: () => void;
  onConfirm: (recycle: boolean) => void;
}) {
  return (
    <Dialog open={confirm !== null} onOpenChange={(_, d) => !d.open && onCancel()}>
      <DialogSurface aria-label="确认清理">
        <DialogBody>
          <DialogTitle>{confirm?.recycle ? "移到回收站？" : "永久删除？"}</DialogTitle>
          <DialogContent>
            <p data-testid="confirm-text">
              {confirm?.recycle
                ? `将把 ${formatCount(count)} 个文件（共 ${formatBytes(bytes)}）移到回收站，之后可以从回收站还原。`
                : `将永久删除 ${formatCount(count)} 个文件（共 ${formatBytes(bytes)}），删除后无法恢复。`}
            </p>
          </DialogContent>
          <DialogActions>
            <Button appearance="secondary" onClick={onCancel}>
              取消
            </Button>
            <Button appearance="primary" onClick={() => confirm && onConfirm(confirm.recycle)}>
              {confirm?.recycle ? "移到回收站" : "永久删除"}
            </Button>
          </DialogActions>
        </DialogBody>
      </DialogSurface>
    </Dialog>
  );
}
