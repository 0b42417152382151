// A finished scan: totals per category, duplicate groups, the files page by page (largest
// first), picking, and the cleanup with its confirmation and result.
import {
  Button,
  Checkbox,
  MessageBar,
  MessageBarBody,
  Spinner,
  Table,
  TableBody,
  TableHeader,
  TableHeaderCell,
  TableRow,
  makeStyles,
  tokens,
} from "@fluentui/react-components";
import { useEffect, useRef, useState } from "react";
import { errorText } from "../lib/bridge";
import { categoryInfo } from "../lib/categories";
import { formatBytes, formatCount, formatScanTime } from "../lib/format";
import { Selection, pageCount } from "../lib/selection";
import type { CleanResult, ScanResult } from "../lib/types";
import type { PageSettings } from "../settings";
import { ErrorNote, Icon, Section } from "../components";
import { CategoryButton } from "./results/CategoryButton";
import { CleanSummary } from "./results/CleanSummary";
import { ConfirmClean } from "./results/ConfirmClean";
import { DuplicateGroups } from "./results/DuplicateGroups";
import { FileRow } from "./results/FileRow";
import { useCleanup } from "./results/useCleanup";
import { PAGE_SIZE, allFiles, useResultPages } from "./results/useResultPages";

const useStyles = makeStyles({
  wrap: { display: "flex", flexDirection: "column", gap: "16px" },
  summary: { display: "grid", gridTemplateColumns: "repeat(3, minmax(0, 1fr))", gap: "12px" },
  stat: { display: "flex", flexDirection: "column", gap: "2px" },
  statLabel: { color: tokens.colorNeutralForeground3, fontSize: tokens.fontSizeBase200 },
  statValue: { fontSize: tokens.fontSizeBase500, fontWeight: tokens.fontWeightSemibold },
  cats: { display: "flex", flexWrap: "wrap", gap: "8px" },
  toolbar: { display: "flex", flexWrap: "wrap", gap: "8px", alignItems: "center" },
  grow: { flexGrow: 1 },
  picked: { fontWeight: tokens.fontWeightSemibold },
  table: { tableLayout: "fixed", width: "100%" },
  colCheck: { width: "44px" },
  colSize: { width: "92px" },
  colTime: { width: "150px" },
  pager: { display: "flex", gap: "8px", alignItems: "center", justifyContent: "flex-end" },
});

function Stat({ label, value }: { label: string; value: string }) {
  const s = useStyles();
  return (
    <div className={s.stat}>
      <span className={s.statLabel}>{label}</span>
      <span className={`${s.statValue} num`}>{value}</span>
    </div>
  );
}

export function ResultsView({
  result,
  settings,
  onCleaned,
  onCleaning,
}: {
  result: ScanResult;
  settings: PageSettings;
  onCleaned: (r: CleanResult) => void;
  /** Told when a cleanup starts and ends: no scan may replace these results meanwhile. */
  onCleaning?: (on: boolean) => void;
}) {
  const s = useStyles();
  const categories = result.categories ?? [];
  const groups = result.duplicateGroups ?? [];
  const pages = useResultPages(result);
  const { filter, page } = pages;
  const [selection, setSelection] = useState(Selection.empty());
  const [picking, setPicking] = useState(false);
  const [pickError, setPickError] = useState<string | null>(null);
  const cleanup = useCleanup(selection, setSelection, onCleaned);
  const { cleaned, cleaning, cleanResult, cleanError } = cleanup;
  const outcome = useRef<HTMLDivElement>(null);

  useEffect(() => {
    onCleaning?.(cleaning);
    return () => onCleaning?.(false);
  }, [cleaning, onCleaning]);

  // The outcome of a cleanup appears where the user is looking.
  useEffect(() => {
    if (cleanResult || cleanError) outcome.current?.scrollIntoView({ block: "nearest" });
  }, [cleanResult, cleanError]);

  const files = page?.files ?? [];
  const open = files.filter((f) => !cleaned.has(f.path));
  const pageTotal = pageCount(page?.total ?? 0, PAGE_SIZE);
  const headState = selection.stateOf(open);
  const filterName = filter ? categoryInfo(filter).name : "全部文件";

  const pickAll = async () => {
    setPicking(true);
    setPickError(null);
    try {
      const list = await allFiles(filter);
      setSelection((sel) =>
        sel.set(
          list.filter((f) => !cleaned.has(f.path)),
          true,
        ),
      );
    } catch (e) {
      setPickError(errorText(e));
    } finally {
      setPicking(false);
    }
  };

  const primaryRecycle = settings.deleteMode === "recycle";

  return (
    <div className={s.wrap}>
      <Section title="扫描结果" label="扫描结果">
        <div className={s.summary}>
          <Stat label="找到文件" value={formatCount(result.totalFiles)} />
          <Stat label="总大小" value={formatBytes(result.totalSize)} />
          <Stat label="扫描用时" value={formatScanTime(result.scanTimeSeconds)} />
        </div>
        {categories.length === 0 ? (
          <MessageBar intent="success">
            <MessageBarBody>没有找到可清理的文件。</MessageBarBody>
          </MessageBar>
        ) : (
          <div className={s.cats} role="group" aria-label="按类别查看">
            <CategoryButton
              name="全部文件"
              icon="fa-solid fa-layer-group"
              count={result.totalFiles}
              size={result.totalSize}
              checked={filter === ""}
              onChoose={() => pages.choose("")}
            />
            {categories.map((c) => (
              <CategoryButton
                key={c.id}
                id={c.id}
                name={c.name}
                icon={c.icon}
                count={pages.counts[c.id]}
                size={c.size}
                checked={filter === c.id}
                onChoose={() => pages.choose(c.id)}
              />
            ))}
          </div>
        )}
      </Section>

      {groups.length > 0 && <DuplicateGroups groups={groups} />}

      {categories.length > 0 && (
        <Section title={`${filterName}（${formatCount(page?.total ?? 0)} 个，从大到小）`} label="文件列表">
          <div className={s.toolbar} role="toolbar" aria-label="选择与清理">
            <Button onClick={() => setSelection((sel) => sel.set(open, headState !== "all"))} disabled={open.length === 0}>
              {headState === "all" ? "取消选择本页" : "选择本页"}
            </Button>
            <Button onClick={pickAll} disabled={picking} icon={picking ? <Spinner size="tiny" /> : undefined}>
              {filter ? "选择本类全部" : "选择全部文件"}
            </Button>
            <Button onClick={() => setSelection(Selection.empty())} disabled={selection.count === 0}>
              清除选择
            </Button>
            <span className={s.grow} />
            <span className={`${s.picked} num`} aria-live="polite" data-testid="picked">
              已选 {formatCount(selection.count)} 个文件，共 {formatBytes(selection.bytes)}
            </span>
            <Button
              appearance={primaryRecycle ? "primary" : "secondary"}
              icon={<Icon name="fa-solid fa-trash-can" />}
              disabled={selection.count === 0 || cleaning}
              onClick={() => cleanup.ask(true)}
            >
              移到回收站
            </Button>
            <Button
              appearance={primaryRecycle ? "secondary" : "primary"}
              icon={<Icon name="fa-solid fa-eraser" />}
              disabled={selection.count === 0 || cleaning}
              onClick={() => cleanup.ask(false)}
            >
              永久删除
            </Button>
          </div>
          <ErrorNote title="选择失败" text={pickError} />
          <ErrorNote title="读取文件列表失败" text={pages.loadError} />
          <div ref={outcome}>
            <ErrorNote title="清理失败" text={cleanError} />
            {cleaning && <Spinner label="正在清理…" />}
            {cleanResult && <CleanSummary result={cleanResult.result} recycle={cleanResult.recycle} />}
          </div>

          <Table className={s.table} size="small" aria-label="找到的文件" aria-busy={pages.loading} data-showing={pages.showing}>
            <TableHeader>
              <TableRow>
                <TableHeaderCell className={s.colCheck}>
                  <Checkbox
                    aria-label="选择本页"
                    checked={headState === "all" ? true : headState === "some" ? "mixed" : false}
                    disabled={open.length === 0}
                    onChange={() => setSelection((sel) => sel.set(open, headState !== "all"))}
                  />
                </TableHeaderCell>
                <TableHeaderCell>名称</TableHeaderCell>
                <TableHeaderCell>所在文件夹</TableHeaderCell>
                <TableHeaderCell className={s.colSize}>大小</TableHeaderCell>
                <TableHeaderCell className={s.colTime}>修改时间</TableHeaderCell>
              </TableRow>
            </TableHeader>
            <TableBody>
              {files.map((f) => (
                <FileRow
                  key={f.path}
                  file={f}
                  cleaned={cleaned.has(f.path)}
                  picked={selection.has(f.path)}
                  onToggle={(x) => setSelection((sel) => sel.toggle(x))}
                />
              ))}
            </TableBody>
          </Table>
          <div className={s.pager}>
            {pages.loading && <Spinner size="tiny" />}
            <Button size="small" disabled={pages.pageNo === 0} onClick={pages.previous} aria-label="上一页">
              上一页
            </Button>
            <span className="num">
              第 {pages.pageNo + 1} / {pageTotal} 页
            </span>
            <Button size="small" disabled={pages.pageNo + 1 >= pageTotal} onClick={pages.next} aria-label="下一页">
              下一页
            </Button>
          </div>
        </Section>
      )}

      <ConfirmClean
        confirm={cleanup.confirm}
        count={selection.count}
        bytes={selection.bytes}
        onCancel={cleanup.cancel}
        onConfirm={cleanup.clean}
      />
    </div>
  );
}
