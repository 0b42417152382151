// One page of past cleanups, newest first: when, where from, how it ended, what it freed; each
// with its files and a delete button, and the pager under them.
import {
  Badge,
  Button,
  Spinner,
  Table,
  TableBody,
  TableCell,
  TableHeader,
  TableHeaderCell,
  TableRow,
  makeStyles,
  tokens,
} from "@fluentui/react-components";
import { formatBytes, formatCount, formatDuration, formatTime } from "../../lib/format";
import { hasDuration, taskSource, taskStatus } from "../../lib/taskStatus";
import type { CleanupTask } from "../../lib/types";
import { ErrorNote, Icon, Section } from "../../components";
import type { History } from "./useHistory";

const TASK_TYPES: Record<string, string> = {
  junk_recycle: "垃圾清理（回收站）",
  junk_delete: "垃圾清理（永久删除）",
};

const useStyles = makeStyles({
  table: { tableLayout: "fixed", width: "100%" },
  colTime: { width: "148px" },
  colNum: { width: "64px" },
  colSize: { width: "92px" },
  colStatus: { width: "76px" },
  source: { marginRight: "6px" },
  colActions: { width: "120px" },
  ellipsis: { overflow: "hidden", textOverflow: "ellipsis", whiteSpace: "nowrap" },
  pager: { display: "flex", gap: "8px", alignItems: "center", justifyContent: "flex-end" },
  selected: { backgroundColor: tokens.colorNeutralBackground1Selected },
  muted: { color: tokens.colorNeutralForeground3, margin: 0 },
});

function TaskRow({
  task: t,
  open,
  onShowFiles,
  onDelete,
}: {
  task: CleanupTask;
  open: boolean;
  onShowFiles: () => void;
  onDelete: () => void;
}) {
  const s = useStyles();
  const status = taskStatus(t.status);
  return (
    <TableRow data-task={t.id} className={open ? s.selected : undefined}>
      <TableCell className="num">{formatTime(t.startedAt)}</TableCell>
      <TableCell className={s.ellipsis} title={t.errorMessage || undefined}>
        <Badge className={s.source} size="small" appearance="outline" color="informative" data-testid="task-source">
          {taskSource(t.source)}
        </Badge>
        {TASK_TYPES[t.taskType] ?? t.taskType}
        {t.errorMessage && " ⚠"}
      </TableCell>
      <TableCell>
        <Badge appearance="tint" color={status.color} title={status.hint}>
          {status.text}
        </Badge>
      </TableCell>
      <TableCell className="num">{formatCount(t.filesCleaned)}</TableCell>
      <TableCell className="num">{formatBytes(t.spaceFreedBytes)}</TableCell>
      <TableCell className="num">{hasDuration(t.status) ? formatDuration(t.durationSeconds) : "—"}</TableCell>
      <TableCell>
        <Button size="small" appearance="subtle" onClick={onShowFiles}>
          查看文件
        </Button>
        <Button
          size="small"
          appearance="subtle"
          aria-label="删除记录"
          title="删除记录"
          icon={<Icon name="fa-solid fa-xmark" />}
          onClick={onDelete}
        />
      </TableCell>
    </TableRow>
  );
}

export function TaskTable({
  history: h,
  openTaskId,
  onShowFiles,
  onDelete,
  onClearAll,
}: {
  history: History;
  openTaskId: string | undefined;
  onShowFiles: (t: CleanupTask) => void;
  onDelete: (t: CleanupTask) => void;
  onClearAll: () => void;
}) {
  const s = useStyles();
  return (
    <Section
      title="清理记录"
      label="清理记录"
      actions={
        <Button
          appearance="subtle"
          icon={<Icon name="fa-solid fa-broom" />}
          disabled={!h.totals || h.totals.count === 0}
          onClick={onClearAll}
        >
          清空全部记录
        </Button>
      }
    >
      <ErrorNote title="读取记录失败" text={h.tasksError} />
      {h.tasks.length === 0 && !h.loading ? (
        !h.tasksError && <p className={s.muted}>还没有清理记录。</p>
      ) : (
        <Table className={s.table} size="small" aria-label="清理记录">
          <TableHeader>
            <TableRow>
              <TableHeaderCell className={s.colTime}>开始时间</TableHeaderCell>
              <TableHeaderCell>来源与类型</TableHeaderCell>
              <TableHeaderCell className={s.colStatus}>状态</TableHeaderCell>
              <TableHeaderCell className={s.colNum}>文件数</TableHeaderCell>
              <TableHeaderCell className={s.colSize}>释放</TableHeaderCell>
              <TableHeaderCell className={s.colNum}>用时</TableHeaderCell>
              <TableHeaderCell className={s.colActions}>操作</TableHeaderCell>
            </TableRow>
          </TableHeader>
          <TableBody>
            {h.tasks.map((t) => (
              <TaskRow key={t.id} task={t} open={openTaskId === t.id} onShowFiles={() => onShowFiles(t)} onDelete={() => onDelete(t)} />
            ))}
          </TableBody>
        </Table>
      )}
      <div className={s.pager}>
        {h.loading && <Spinner size="tiny" />}
        <Button size="small" disabled={h.pageNo === 0} onClick={() => h.setPageNo((n) => n - 1)}>
          上一页
        </Button>
        <span className="num">
          第 {h.pageNo + 1} / {h.pages} 页
        </span>
        <Button size="small" disabled={h.pageNo + 1 >= h.pages} onClick={() => h.setPageNo((n) => n + 1)}>
          下一页
        </Button>
      </div>
    </Section>
  );
}
