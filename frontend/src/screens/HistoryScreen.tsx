// Past cleanups, newest first, with their files; the all-time, today and monthly figures.
import {
  Badge,
  Button,
  Dialog,
  DialogActions,
  DialogBody,
  DialogContent,
  DialogSurface,
  DialogTitle,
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
import { useCallback, useEffect, useRef, useState } from "react";
import { call, errorText } from "../lib/bridge";
import { categoryInfo } from "../lib/categories";
import { formatBytes, formatCount, formatDuration, formatTime } from "../lib/format";
import { pageCount } from "../lib/selection";
import { hasDuration, taskSource, taskStatus } from "../lib/taskStatus";
import type { CleanedFileRecord, CleanupTask, MonthStat } from "../lib/types";
import { ErrorNote, Icon, Section } from "../components";
import { MonthChart } from "./MonthChart";

const PAGE_SIZE = 10;

const TASK_TYPES: Record<string, string> = {
  junk_recycle: "垃圾清理（回收站）",
  junk_delete: "垃圾清理（永久删除）",
};

const useStyles = makeStyles({
  page: { display: "flex", flexDirection: "column", gap: "16px", maxWidth: "1200px", margin: "0 auto" },
  h1: { fontSize: tokens.fontSizeBase600, fontWeight: tokens.fontWeightSemibold, margin: 0 },
  headRow: { display: "flex", alignItems: "center", gap: "8px", flexWrap: "wrap" },
  grow: { flexGrow: 1 },
  stats: { display: "grid", gridTemplateColumns: "repeat(3, minmax(0, 1fr))", gap: "12px" },
  stat: {
    display: "flex",
    flexDirection: "column",
    gap: "2px",
    padding: "14px 18px",
    backgroundColor: tokens.colorNeutralBackground1,
    borderRadius: tokens.borderRadiusLarge,
    boxShadow: tokens.shadow4,
  },
  statLabel: { color: tokens.colorNeutralForeground3, fontSize: tokens.fontSizeBase200 },
  statValue: { fontSize: tokens.fontSizeBase600, fontWeight: tokens.fontWeightSemibold },
  table: { tableLayout: "fixed", width: "100%" },
  colTime: { width: "148px" },
  colNum: { width: "64px" },
  colSize: { width: "92px" },
  colStatus: { width: "76px" },
  source: { marginRight: "6px" },
  colActions: { width: "120px" },
  colCat: { width: "130px" },
  ellipsis: { overflow: "hidden", textOverflow: "ellipsis", whiteSpace: "nowrap" },
  pager: { display: "flex", gap: "8px", alignItems: "center", justifyContent: "flex-end" },
  selected: { backgroundColor: tokens.colorNeutralBackground1Selected },
  muted: { color: tokens.colorNeutralForeground3, margin: 0 },
});

interface Totals {
  total: number;
  today: number;
  count: number;
}

export function HistoryScreen({ active, version }: { active: boolean; version: number }) {
  const s = useStyles();
  const [totals, setTotals] = useState<Totals | null>(null);
  const [months, setMonths] = useState<MonthStat[]>([]);
  const [statsError, setStatsError] = useState<string | null>(null);
  const [tasks, setTasks] = useState<CleanupTask[]>([]);
  const [pageNo, setPageNo] = useState(0);
  const [tasksError, setTasksError] = useState<string | null>(null);
  const [loading, setLoading] = useState(false);
  const [openTask, setOpenTask] = useState<CleanupTask | null>(null);
  const [files, setFiles] = useState<CleanedFileRecord[] | null>(null);
  const [filesError, setFilesError] = useState<string | null>(null);
  const [ask, setAsk] = useState<{ kind: "one"; task: CleanupTask } | { kind: "all" } | null>(null);
  const [actionError, setActionError] = useState<string | null>(null);
  const filesPanel = useRef<HTMLDivElement>(null);

  useEffect(() => {
    if (files || filesError) filesPanel.current?.scrollIntoView({ block: "start" });
  }, [files, filesError]);

  const load = useCallback(async (n: number) => {
    setLoading(true);
    try {
      let page = n;
      try {
        const [total, today, count, monthly] = await Promise.all([
          call<number>("storage", "GetTotalFreedBytes"),
          call<number>("storage", "GetDailyCleanedBytes"),
          call<number>("storage", "GetTaskCount"),
          call<MonthStat[] | null>("storage", "GetMonthlyStats"),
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
        const list = await call<CleanupTask[] | null>("storage", "GetTasks", PAGE_SIZE, page * PAGE_SIZE);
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

  // The files of the task last opened; an earlier, slower answer is dropped.
  const wanted = useRef("");
  const showFiles = async (task: CleanupTask) => {
    wanted.current = task.id;
    setOpenTask(task);
    setFiles(null);
    setFilesError(null);
    try {
      const list = (await call<CleanedFileRecord[] | null>("storage", "GetTaskFiles", task.id)) ?? [];
      if (wanted.current === task.id) setFiles(list);
    } catch (e) {
      if (wanted.current === task.id) setFilesError(errorText(e));
    }
  };

  const remove = async () => {
    const what = ask;
    setAsk(null);
    if (!what) return;
    setActionError(null);
    try {
      if (what.kind === "one") {
        await call("storage", "DeleteTask", what.task.id);
        if (openTask?.id === what.task.id) setOpenTask(null);
      } else {
        await call("storage", "ClearAllTasks");
        setOpenTask(null);
      }
      await load(pageNo);
    } catch (e) {
      setActionError(errorText(e));
    }
  };

  const run = async (method: [string, string]) => {
    setActionError(null);
    try {
      await call(method[0], method[1]);
    } catch (e) {
      setActionError(errorText(e));
    }
  };

  const pages = pageCount(totals?.count ?? 0, PAGE_SIZE);
  return (
    <div className={s.page}>
      <div className={s.headRow}>
        <h1 className={s.h1}>清理历史</h1>
        <span className={s.grow} />
        <Button icon={<Icon name="fa-solid fa-folder-open" />} onClick={() => run(["storage", "OpenDataFolder"])}>
          打开数据文件夹
        </Button>
        <Button icon={<Icon name="fa-solid fa-trash-can" />} onClick={() => run(["cleaner", "OpenRecycleBin"])}>
          打开回收站
        </Button>
      </div>
      <ErrorNote title="操作失败" text={actionError} />
      <ErrorNote title="读取统计失败" text={statsError} />

      <div className={s.stats} role="group" aria-label="统计">
        {(
          [
            ["累计释放", "total-freed", totals && formatBytes(totals.total)],
            ["今日释放", "today-freed", totals && formatBytes(totals.today)],
            ["清理次数", "task-count", totals && formatCount(totals.count)],
          ] as const
        ).map(([label, testId, value]) => (
          <div className={s.stat} key={testId}>
            <span className={s.statLabel}>{label}</span>
            <span className={`${s.statValue} num`} data-testid={testId}>
              {value ?? "…"}
            </span>
          </div>
        ))}
      </div>

      <Section title="每月释放空间（最近 12 个月）" label="每月释放空间">
        <MonthChart months={months} />
      </Section>

      <Section
        title="清理记录"
        label="清理记录"
        actions={
          <Button appearance="subtle" icon={<Icon name="fa-solid fa-broom" />} disabled={!totals || totals.count === 0} onClick={() => setAsk({ kind: "all" })}>
            清空全部记录
          </Button>
        }
      >
        <ErrorNote title="读取记录失败" text={tasksError} />
        {tasks.length === 0 && !loading ? (
          !tasksError && <p className={s.muted}>还没有清理记录。</p>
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
              {tasks.map((t) => (
                <TableRow key={t.id} data-task={t.id} className={openTask?.id === t.id ? s.selected : undefined}>
                  <TableCell className="num">{formatTime(t.startedAt)}</TableCell>
                  <TableCell className={s.ellipsis} title={t.errorMessage || undefined}>
                    <Badge className={s.source} size="small" appearance="outline" color="informative" data-testid="task-source">
                      {taskSource(t.source)}
                    </Badge>
                    {TASK_TYPES[t.taskType] ?? t.taskType}
                    {t.errorMessage && " ⚠"}
                  </TableCell>
                  <TableCell>
                    <Badge appearance="tint" color={taskStatus(t.status).color} title={taskStatus(t.status).hint}>
                      {taskStatus(t.status).text}
                    </Badge>
                  </TableCell>
                  <TableCell className="num">{formatCount(t.filesCleaned)}</TableCell>
                  <TableCell className="num">{formatBytes(t.spaceFreedBytes)}</TableCell>
                  <TableCell className="num">{hasDuration(t.status) ? formatDuration(t.durationSeconds) : "—"}</TableCell>
                  <TableCell>
                    <Button size="small" appearance="subtle" onClick={() => showFiles(t)}>
                      查看文件
                    </Button>
                    <Button
                      size="small"
                      appearance="subtle"
                      aria-label="删除记录"
                      title="删除记录"
                      icon={<Icon name="fa-solid fa-xmark" />}
                      onClick={() => setAsk({ kind: "one", task: t })}
                    />
                  </TableCell>
                </TableRow>
              ))}
            </TableBody>
          </Table>
        )}
        <div className={s.pager}>
          {loading && <Spinner size="tiny" />}
          <Button size="small" disabled={pageNo === 0} onClick={() => setPageNo((n) => n - 1)}>
            上一页
          </Button>
          <span className="num">
            第 {pageNo + 1} / {pages} 页
          </span>
          <Button size="small" disabled={pageNo + 1 >= pages} onClick={() => setPageNo((n) => n + 1)}>
            下一页
          </Button>
        </div>
      </Section>

      <div ref={filesPanel}>
      {openTask && (
        <Section
          title={`${formatTime(openTask.startedAt)} 清理的文件`}
          label="记录中的文件"
          actions={
            <Button appearance="subtle" icon={<Icon name="fa-solid fa-xmark" />} onClick={() => setOpenTask(null)}>
              关闭
            </Button>
          }
        >
          {openTask.errorMessage && <ErrorNote title="这次清理的问题" text={openTask.errorMessage} />}
          <ErrorNote title="读取文件失败" text={filesError} />
          {files === null && !filesError && <Spinner size="small" />}
          {files && files.length === 0 && <p className={s.muted}>这次清理没有删除文件。</p>}
          {files && files.length > 0 && (
            <Table className={s.table} size="small" aria-label="清理的文件">
              <TableHeader>
                <TableRow>
                  <TableHeaderCell>名称</TableHeaderCell>
                  <TableHeaderCell>完整路径</TableHeaderCell>
                  <TableHeaderCell className={s.colSize}>大小</TableHeaderCell>
                  <TableHeaderCell className={s.colCat}>类别</TableHeaderCell>
                </TableRow>
              </TableHeader>
              <TableBody>
                {files.map((f) => (
                  <TableRow key={f.id} data-file={f.fileName}>
                    <TableCell className={s.ellipsis} title={f.fileName}>
                      {f.fileName}
                    </TableCell>
                    <TableCell className={s.ellipsis} title={f.path || "（路径无法解密）"}>
                      {f.path || "（路径无法解密）"}
                    </TableCell>
                    <TableCell className="num">{formatBytes(f.size)}</TableCell>
                    <TableCell>
                      <Icon name={categoryInfo(f.category).icon} /> {categoryInfo(f.category).name}
                    </TableCell>
                  </TableRow>
                ))}
              </TableBody>
            </Table>
          )}
        </Section>
      )}
      </div>

      <Dialog open={ask !== null} onOpenChange={(_, d) => !d.open && setAsk(null)}>
        <DialogSurface aria-label="确认删除记录">
          <DialogBody>
            <DialogTitle>{ask?.kind === "all" ? "清空全部记录？" : "删除这条记录？"}</DialogTitle>
            <DialogContent>
              {ask?.kind === "all"
                ? `将删除全部 ${formatCount(totals?.count ?? 0)} 条清理记录及其文件清单，统计随之归零。已删除的文件不会因此恢复。`
                : ask?.kind === "one"
                  ? `将删除 ${formatTime(ask.task.startedAt)} 的清理记录及其 ${formatCount(ask.task.filesCleaned)} 个文件的清单。已删除的文件不会因此恢复。`
                  : null}
            </DialogContent>
            <DialogActions>
              <Button appearance="secondary" onClick={() => setAsk(null)}>
                取消
              </Button>
              <Button appearance="primary" onClick={remove}>
                删除记录
              </Button>
            </DialogActions>
          </DialogBody>
        </DialogSurface>
      </Dialog>
    </div>
  );
}
