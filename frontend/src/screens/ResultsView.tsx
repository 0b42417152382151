// A finished scan: totals per category, duplicate groups, the files page by page (largest
// first), picking, and the cleanup with its confirmation and result.
import {
  Accordion,
  AccordionHeader,
  AccordionItem,
  AccordionPanel,
  Badge,
  Button,
  Checkbox,
  Dialog,
  DialogActions,
  DialogBody,
  DialogContent,
  DialogSurface,
  DialogTitle,
  MessageBar,
  MessageBarBody,
  MessageBarTitle,
  Spinner,
  Table,
  TableBody,
  TableCell,
  TableHeader,
  TableHeaderCell,
  TableRow,
  ToggleButton,
  makeStyles,
  tokens,
} from "@fluentui/react-components";
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { call, errorText } from "../lib/bridge";
import { categoryInfo } from "../lib/categories";
import { folderOf, formatBytes, formatCount, formatDuration, formatScanTime, formatTime } from "../lib/format";
import { Selection, pageCount, type Pickable } from "../lib/selection";
import type { CleanRequest, CleanResult, PageResult, ScanResult, ScannedFile } from "../lib/types";
import type { PageSettings } from "../settings";
import { ErrorNote, Icon, Section } from "../components";

const PAGE_SIZE = 50;
const FETCH_CHUNK = 1000;

const useStyles = makeStyles({
  wrap: { display: "flex", flexDirection: "column", gap: "16px" },
  summary: { display: "grid", gridTemplateColumns: "repeat(3, minmax(0, 1fr))", gap: "12px" },
  stat: { display: "flex", flexDirection: "column", gap: "2px" },
  statLabel: { color: tokens.colorNeutralForeground3, fontSize: tokens.fontSizeBase200 },
  statValue: { fontSize: tokens.fontSizeBase500, fontWeight: tokens.fontWeightSemibold },
  cats: { display: "flex", flexWrap: "wrap", gap: "8px" },
  catButton: { minWidth: "160px", justifyContent: "flex-start", height: "auto", padding: "8px 12px" },
  catText: { display: "flex", flexDirection: "column", alignItems: "flex-start", textAlign: "left" },
  catMeta: { color: tokens.colorNeutralForeground3, fontSize: tokens.fontSizeBase200 },
  toolbar: { display: "flex", flexWrap: "wrap", gap: "8px", alignItems: "center" },
  grow: { flexGrow: 1 },
  picked: { fontWeight: tokens.fontWeightSemibold },
  table: { tableLayout: "fixed", width: "100%" },
  colCheck: { width: "44px" },
  colSize: { width: "92px" },
  colTime: { width: "150px" },
  ellipsis: { overflow: "hidden", textOverflow: "ellipsis", whiteSpace: "nowrap" },
  pager: { display: "flex", gap: "8px", alignItems: "center", justifyContent: "flex-end" },
  cleanedRow: { color: tokens.colorNeutralForegroundDisabled },
  list: { margin: 0, paddingLeft: "20px" },
  dupFiles: { margin: 0, paddingLeft: "20px", wordBreak: "break-all" },
  loading: { minHeight: "32px" },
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

/** Every file of a category (or all), read in chunks. */
async function allFiles(category: string): Promise<ScannedFile[]> {
  const out: ScannedFile[] = [];
  for (let offset = 0; ; offset += FETCH_CHUNK) {
    const page = await call<PageResult>("scanner", "GetResultPage", offset, FETCH_CHUNK, category);
    const files = page.files ?? [];
    out.push(...files);
    if (files.length < FETCH_CHUNK || out.length >= page.total) return out;
  }
}

export function ResultsView({
  result,
  settings,
  onCleaned,
}: {
  result: ScanResult;
  settings: PageSettings;
  onCleaned: (r: CleanResult) => void;
}) {
  const s = useStyles();
  const categories = result.categories ?? [];
  const groups = result.duplicateGroups ?? [];
  const [filter, setFilter] = useState("");
  const [pageNo, setPageNo] = useState(0);
  const [page, setPage] = useState<PageResult | null>(null);
  const [showing, setShowing] = useState(""); // "category:page" of the rows on screen
  const [counts, setCounts] = useState<Record<string, number>>({});
  const [loadError, setLoadError] = useState<string | null>(null);
  const [loading, setLoading] = useState(false);
  const [selection, setSelection] = useState(Selection.empty());
  const [cleaned, setCleaned] = useState<ReadonlySet<string>>(new Set());
  const [picking, setPicking] = useState(false);
  const [pickError, setPickError] = useState<string | null>(null);
  const [confirm, setConfirm] = useState<{ recycle: boolean } | null>(null);
  const [cleaning, setCleaning] = useState(false);
  const [cleanResult, setCleanResult] = useState<{ result: CleanResult; recycle: boolean } | null>(null);
  const [cleanError, setCleanError] = useState<string | null>(null);
  const outcome = useRef<HTMLDivElement>(null);

  // The outcome of a cleanup appears where the user is looking.
  useEffect(() => {
    if (cleanResult || cleanError) outcome.current?.scrollIntoView({ block: "nearest" });
  }, [cleanResult, cleanError]);

  // Counts per category come from the pages' totals.
  useEffect(() => {
    let live = true;
    Promise.all(
      categories.map((c) => call<PageResult>("scanner", "GetResultPage", 0, 1, c.id).then((p) => [c.id, p.total] as const)),
    )
      .then((pairs) => live && setCounts(Object.fromEntries(pairs)))
      .catch((e) => live && setLoadError(errorText(e)));
    return () => {
      live = false;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [result]);

  // Only the answer for the latest asked page is shown: a slow answer for a category the user
  // has already left must not replace the one now chosen.
  const latest = useRef("");
  const loadPage = useCallback(async (category: string, n: number) => {
    const key = `${category}:${n}`;
    latest.current = key;
    setLoading(true);
    try {
      const p = await call<PageResult>("scanner", "GetResultPage", n * PAGE_SIZE, PAGE_SIZE, category);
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

  const files = page?.files ?? [];
  const open = files.filter((f) => !cleaned.has(f.path));
  const pages = pageCount(page?.total ?? 0, PAGE_SIZE);
  const headState = selection.stateOf(open);
  const filterName = filter ? categoryInfo(filter).name : "全部文件";

  const pickAll = async () => {
    setPicking(true);
    setPickError(null);
    try {
      const list = await allFiles(filter);
      setSelection((sel) => sel.set(list.filter((f) => !cleaned.has(f.path)), true));
    } catch (e) {
      setPickError(errorText(e));
    } finally {
      setPicking(false);
    }
  };

  const clean = async (recycle: boolean) => {
    setConfirm(null);
    setCleaning(true);
    setCleanError(null);
    const request: CleanRequest = {
      taskType: recycle ? "junk_recycle" : "junk_delete",
      fileIds: selection.paths(),
      useRecycleBin: recycle,
    };
    try {
      const r = await call<CleanResult>("cleaner", "ExecuteClean", request);
      const gone = r.cleanedPaths ?? [];
      setCleaned((old) => new Set([...old, ...gone]));
      setSelection((sel) => sel.without(request.fileIds));
      setCleanResult({ result: r, recycle });
      onCleaned(r);
    } catch (e) {
      setCleanError(errorText(e));
    } finally {
      setCleaning(false);
    }
  };

  const primaryRecycle = settings.deleteMode === "recycle";
  const totalWaste = useMemo(() => groups.reduce((n, g) => n + g.waste, 0), [groups]);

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
            <ToggleButton
              className={s.catButton}
              checked={filter === ""}
              onClick={() => {
                setFilter("");
                setPageNo(0);
              }}
              icon={<Icon name="fa-solid fa-layer-group" />}
            >
              <span className={s.catText}>
                <span>全部文件</span>
                <span className={`${s.catMeta} num`}>
                  {formatCount(result.totalFiles)} 个 · {formatBytes(result.totalSize)}
                </span>
              </span>
            </ToggleButton>
            {categories.map((c) => (
              <ToggleButton
                key={c.id}
                className={s.catButton}
                checked={filter === c.id}
                data-category={c.id}
                onClick={() => {
                  setFilter(c.id);
                  setPageNo(0);
                }}
                icon={<Icon name={c.icon} />}
              >
                <span className={s.catText}>
                  <span>{c.name}</span>
                  <span className={`${s.catMeta} num`}>
                    {counts[c.id] === undefined ? "…" : `${formatCount(counts[c.id])} 个`} · {formatBytes(c.size)}
                  </span>
                </span>
              </ToggleButton>
            ))}
          </div>
        )}
      </Section>

      {groups.length > 0 && (
        <Section
          title={`重复文件（${formatCount(groups.length)} 组，可释放 ${formatBytes(totalWaste)}）`}
          label="重复文件"
        >
          <Accordion multiple collapsible>
            {groups.map((g) => (
              <AccordionItem key={g.hash + g.size} value={g.hash + g.size}>
                <AccordionHeader>
                  <span className="num">
                    {formatCount(g.files?.length ?? 0)} 个相同文件 · 每个 {formatBytes(g.size)} · 多占 {formatBytes(g.waste)}
                  </span>
                </AccordionHeader>
                <AccordionPanel>
                  <ul className={s.dupFiles}>
                    {(g.files ?? []).map((f, i) => (
                      <li key={f.path + i}>
                        {f.path}
                        {i === 0 ? "（保留的原件）" : "（已列入“重复文件”）"}
                      </li>
                    ))}
                  </ul>
                </AccordionPanel>
              </AccordionItem>
            ))}
          </Accordion>
        </Section>
      )}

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
              onClick={() => setConfirm({ recycle: true })}
            >
              移到回收站
            </Button>
            <Button
              appearance={primaryRecycle ? "secondary" : "primary"}
              icon={<Icon name="fa-solid fa-eraser" />}
              disabled={selection.count === 0 || cleaning}
              onClick={() => setConfirm({ recycle: false })}
            >
              永久删除
            </Button>
          </div>
          <ErrorNote title="选择失败" text={pickError} />
          <ErrorNote title="读取文件列表失败" text={loadError} />
          <div ref={outcome}>
            <ErrorNote title="清理失败" text={cleanError} />
            {cleaning && <Spinner label="正在清理…" />}
            {cleanResult && <CleanSummary result={cleanResult.result} recycle={cleanResult.recycle} />}
          </div>

          <Table className={s.table} size="small" aria-label="找到的文件" aria-busy={loading} data-showing={showing}>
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
                <FileRow key={f.path} file={f} cleaned={cleaned.has(f.path)} picked={selection.has(f.path)} onToggle={(x) => setSelection((sel) => sel.toggle(x))} />
              ))}
            </TableBody>
          </Table>
          <div className={s.pager}>
            {loading && <Spinner size="tiny" />}
            <Button size="small" disabled={pageNo === 0} onClick={() => setPageNo((n) => n - 1)} aria-label="上一页">
              上一页
            </Button>
            <span className="num">
              第 {pageNo + 1} / {pages} 页
            </span>
            <Button size="small" disabled={pageNo + 1 >= pages} onClick={() => setPageNo((n) => n + 1)} aria-label="下一页">
              下一页
            </Button>
          </div>
        </Section>
      )}

      <Dialog open={confirm !== null} onOpenChange={(_, d) => !d.open && setConfirm(null)}>
        <DialogSurface aria-label="确认清理">
          <DialogBody>
            <DialogTitle>{confirm?.recycle ? "移到回收站？" : "永久删除？"}</DialogTitle>
            <DialogContent>
              <p data-testid="confirm-text">
                {confirm?.recycle
                  ? `将把 ${formatCount(selection.count)} 个文件（共 ${formatBytes(selection.bytes)}）移到回收站，之后可以从回收站还原。`
                  : `将永久删除 ${formatCount(selection.count)} 个文件（共 ${formatBytes(selection.bytes)}），删除后无法恢复。`}
              </p>
            </DialogContent>
            <DialogActions>
              <Button appearance="secondary" onClick={() => setConfirm(null)}>
                取消
              </Button>
              <Button appearance="primary" onClick={() => confirm && clean(confirm.recycle)}>
                {confirm?.recycle ? "移到回收站" : "永久删除"}
              </Button>
            </DialogActions>
          </DialogBody>
        </DialogSurface>
      </Dialog>
    </div>
  );
}

function FileRow({
  file,
  cleaned,
  picked,
  onToggle,
}: {
  file: ScannedFile;
  cleaned: boolean;
  picked: boolean;
  onToggle: (f: Pickable) => void;
}) {
  const s = useStyles();
  return (
    <TableRow className={cleaned ? s.cleanedRow : undefined} data-path={file.path}>
      <TableCell>
        <Checkbox aria-label={`选择 ${file.name}`} checked={picked && !cleaned} disabled={cleaned} onChange={() => onToggle(file)} />
      </TableCell>
      <TableCell className={s.ellipsis} title={file.name}>
        <Icon name={categoryInfo(file.category).icon} /> {file.name}{" "}
        {cleaned && (
          <Badge appearance="tint" color="success" size="small">
            已清理
          </Badge>
        )}
      </TableCell>
      <TableCell className={s.ellipsis} title={file.path}>
        {folderOf(file.path)}
      </TableCell>
      <TableCell className="num">{formatBytes(file.size)}</TableCell>
      <TableCell className="num">{formatTime(file.modTime)}</TableCell>
    </TableRow>
  );
}

function CleanSummary({ result, recycle }: { result: CleanResult; recycle: boolean }) {
  const s = useStyles();
  const skipped = result.skippedItems ?? [];
  return (
    <div role="status" data-testid="clean-result">
      <MessageBar intent={result.errorMsg ? "warning" : "success"}>
        <MessageBarBody>
          <MessageBarTitle>{recycle ? "已移到回收站" : "已永久删除"}</MessageBarTitle>
          <span className="num">
            删除 {formatCount(result.filesCount)} 个文件，释放 {formatBytes(result.freedBytes)}，用时 {formatDuration(result.durationSec)}
            {result.skippedCount > 0 && `，跳过 ${formatCount(result.skippedCount)} 个`}。
          </span>
        </MessageBarBody>
      </MessageBar>
      {skipped.length > 0 && (
        <MessageBar intent="info">
          <MessageBarBody>
            <MessageBarTitle>跳过的文件{result.skippedCount > skipped.length && `（前 ${skipped.length} 个）`}</MessageBarTitle>
            <ul className={s.list}>
              {skipped.map((t, i) => (
                <li key={i}>{t}</li>
              ))}
            </ul>
          </MessageBarBody>
        </MessageBar>
      )}
      {result.errorMsg && (
        <MessageBar intent="error">
          <MessageBarBody>
            <MessageBarTitle>问题</MessageBarTitle>
            {result.errorMsg}
          </MessageBarBody>
        </MessageBar>
      )}
    </div>
  );
}
