// The disk-space analyzer: pick a drive or type a folder, follow the run's progress (and cancel
// it), then see the largest folders and browse the size tree level by level, with a treemap of
// the level shown and breadcrumbs back up. A folder can be shown in the file manager.
import {
  Breadcrumb,
  BreadcrumbButton,
  BreadcrumbDivider,
  BreadcrumbItem,
  Button,
  Field,
  Input,
  ProgressBar,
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
import { Fragment, useCallback, useEffect, useRef, useState } from "react";
import { call, errorText } from "../lib/bridge";
import { useDrives } from "../lib/drives";
import { formatBytes, formatCount } from "../lib/format";
import { layoutTreemap, shareText } from "../lib/treemap";
import type { AnalyzeProgress, DirAnalysis, DirEntry } from "../lib/types";
import { ErrorNote, Icon, Section } from "../components";

const POLL_MS = 400;
const MAP_WIDTH = 1000;
const MAP_HEIGHT = 320;
const TILE_COLORS = ["#3a86c8", "#4f9d69", "#c77d3a", "#8e6cc2", "#c0505a", "#3aa6a6", "#a0a03a", "#6b7fa3"];

const useStyles = makeStyles({
  page: { display: "flex", flexDirection: "column", gap: "16px", maxWidth: "1200px", margin: "0 auto" },
  header: { display: "flex", flexDirection: "column", gap: "4px" },
  h1: { fontSize: tokens.fontSizeBase600, fontWeight: tokens.fontWeightSemibold, margin: 0 },
  sub: { color: tokens.colorNeutralForeground3, margin: 0 },
  row: { display: "flex", flexWrap: "wrap", gap: "8px", alignItems: "flex-end" },
  grow: { flexGrow: 1, minWidth: "260px" },
  figures: { display: "flex", flexWrap: "wrap", gap: "24px", color: tokens.colorNeutralForeground2 },
  figure: { fontWeight: tokens.fontWeightSemibold, color: tokens.colorNeutralForeground1 },
  table: { tableLayout: "fixed", width: "100%" },
  colSize: { width: "110px" },
  colFiles: { width: "110px" },
  colShare: { width: "90px" },
  colAction: { width: "150px" },
  ellipsis: { overflow: "hidden", textOverflow: "ellipsis", whiteSpace: "nowrap" },
  path: { color: tokens.colorNeutralForeground3, fontSize: tokens.fontSizeBase200 },
  map: { position: "relative", width: "100%", aspectRatio: `${MAP_WIDTH} / ${MAP_HEIGHT}`, overflow: "hidden" },
  tile: {
    position: "absolute",
    boxSizing: "border-box",
    padding: "4px 6px",
    overflow: "hidden",
    color: "#fff",
    fontSize: tokens.fontSizeBase200,
    lineHeight: tokens.lineHeightBase200,
    borderRadius: tokens.borderRadiusSmall,
    border: "none",
    textAlign: "left",
    verticalAlign: "top",
    display: "flex",
    flexDirection: "column",
    alignItems: "flex-start",
  },
  tileOpen: { cursor: "pointer", ":hover": { filter: "brightness(1.15)" } },
  link: { cursor: "pointer" },
});

type Crumb = { path: string; name: string };

export function AnalyzerScreen({ active }: { active: boolean }) {
  const s = useStyles();
  const { drives } = useDrives();
  const [root, setRoot] = useState("");
  const [progress, setProgress] = useState<AnalyzeProgress | null>(null);
  const [runError, setRunError] = useState<string | null>(null);
  const [result, setResult] = useState<DirAnalysis | null>(null);
  const [crumbs, setCrumbs] = useState<Crumb[]>([]);
  const [node, setNode] = useState<DirEntry | null>(null);
  const [loadingNode, setLoadingNode] = useState(false);
  const [browseError, setBrowseError] = useState<string | null>(null);
  const [openError, setOpenError] = useState<string | null>(null);
  const timer = useRef<number | undefined>(undefined);
  const scanning = progress?.phase === "scanning";

  useEffect(() => () => window.clearTimeout(timer.current), []);

  // The first drive is offered until the user picks or types another root.
  useEffect(() => {
    if (root === "" && drives && drives.length > 0) setRoot(drives[0].letter);
  }, [drives, root]);

  const browse = useCallback(async (trail: Crumb[]) => {
    const here = trail[trail.length - 1];
    setLoadingNode(true);
    setBrowseError(null);
    try {
      setNode(await call<DirEntry>("analyzer", "GetTree", here.path, 100));
      setCrumbs(trail);
    } catch (e) {
      setBrowseError(errorText(e));
    } finally {
      setLoadingNode(false);
    }
  }, []);

  const finished = useCallback(
    async (p: AnalyzeProgress) => {
      if (p.phase === "cancelled") return;
      try {
        const r = await call<DirAnalysis>("analyzer", "GetResult");
        setResult(r);
        setRunError(null);
        await browse([{ path: r.rootPath, name: r.rootPath }]);
      } catch (e) {
        setResult(null);
        setNode(null);
        setCrumbs([]);
        setRunError(errorText(e));
      }
    },
    [browse],
  );

  const poll = useCallback(async () => {
    try {
      const p = await call<AnalyzeProgress>("analyzer", "GetProgress");
      if (p.phase === "scanning") {
        setProgress(p);
        timer.current = window.setTimeout(poll, POLL_MS);
      } else {
        // The run's figures arrive before its end is shown: never the last run's under "分析完成".
        await finished(p);
        setProgress(p);
      }
    } catch (e) {
      setRunError(errorText(e));
      timer.current = window.setTimeout(poll, POLL_MS * 5);
    }
  }, [finished]);

  // A run that was started before the page was (re)loaded is followed as well.
  const checked = useRef(false);
  useEffect(() => {
    if (!active || checked.current) return;
    checked.current = true;
    call<AnalyzeProgress>("analyzer", "GetProgress")
      .then((p) => {
        setProgress(p);
        if (p.phase === "scanning") void poll();
        else if (p.phase === "done") void finished(p);
      })
      .catch((e) => setRunError(errorText(e)));
  }, [active, poll, finished]);

  const start = async () => {
    window.clearTimeout(timer.current);
    setRunError(null);
    setOpenError(null);
    setBrowseError(null);
    setNode(null);
    setCrumbs([]);
    try {
      await call<string>("analyzer", "StartAnalyze", root.trim(), 0, 50, 0);
      setProgress({ phase: "scanning", filesScanned: 0, dirsScanned: 0, totalSize: 0, percent: 0 });
      timer.current = window.setTimeout(poll, POLL_MS);
    } catch (e) {
      setRunError(errorText(e));
    }
  };

  const cancel = async () => {
    try {
      await call("analyzer", "CancelAnalyze");
    } catch (e) {
      setRunError(errorText(e));
    }
  };

  const openFolder = async (path: string) => {
    setOpenError(null);
    try {
      await call("analyzer", "OpenLocation", path, true);
    } catch (e) {
      setOpenError(errorText(e));
    }
  };

  const enter = (e: DirEntry) => {
    if (e.isDir && e.hasChild) void browse([...crumbs, { path: e.path, name: e.name }]);
  };

  const children = node?.children ?? [];
  const tiles = layoutTreemap(children, MAP_WIDTH, MAP_HEIGHT);
  const topDirs = result?.topDirs ?? [];

  return (
    <div className={s.page}>
      <header className={s.header}>
        <h1 className={s.h1}>磁盘空间分析</h1>
        <p className={s.sub}>找出驱动器或文件夹的空间都用在了哪里。</p>
      </header>

      <Section title="分析位置" label="分析位置">
        {drives && drives.length > 0 && (
          <div className={s.row} role="group" aria-label="本机驱动器">
            {drives.map((d) => (
              <ToggleButton
                key={d.letter}
                size="small"
                checked={root === d.letter}
                disabled={scanning}
                title={`可用 ${formatBytes(d.available)}，共 ${formatBytes(d.total)}`}
                onClick={() => setRoot(d.letter)}
              >
                <Icon name="fa-solid fa-hard-drive" /> {d.letter}
              </ToggleButton>
            ))}
          </div>
        )}
        <div className={s.row}>
          <Field label="驱动器或文件夹" className={s.grow}>
            <Input
              value={root}
              disabled={scanning}
              placeholder="例如 C: 或 D:\\Data"
              onChange={(_, d) => setRoot(d.value)}
              onKeyDown={(e) => e.key === "Enter" && root.trim() && !scanning && void start()}
            />
          </Field>
          {scanning ? (
            <Button icon={<Icon name="fa-solid fa-stop" />} onClick={() => void cancel()}>
              取消分析
            </Button>
          ) : (
            <Button
              appearance="primary"
              icon={<Icon name="fa-solid fa-chart-pie" />}
              disabled={!root.trim()}
              onClick={() => void start()}
            >
              开始分析
            </Button>
          )}
        </div>
        {progress && progress.phase !== "idle" && (
          <div data-testid="analyze-progress" data-phase={progress.phase}>
            {scanning && <ProgressBar value={progress.percent / 100} thickness="large" />}
            <div className={s.figures}>
              <span>
                {scanning ? "正在分析" : progress.phase === "done" ? "分析完成" : progress.phase === "cancelled" ? "已取消" : "分析失败"}
                {scanning && <> · <span className={s.figure} data-testid="analyze-percent">{progress.percent}%</span></>}
              </span>
              <span>
                文件 <span className={s.figure} data-testid="analyze-files">{formatCount(progress.filesScanned)}</span>
              </span>
              {scanning && (
                <span>
                  文件夹 <span className={s.figure} data-testid="analyze-dirs">{formatCount(progress.dirsScanned)}</span>
                </span>
              )}
              <span>
                大小 <span className={s.figure} data-testid="analyze-size">{formatBytes(progress.totalSize)}</span>
              </span>
            </div>
          </div>
        )}
        <ErrorNote title="分析失败" text={runError} />
      </Section>

      {result && (
        <Section title={`最大的文件夹 · ${result.rootPath}`} label="最大的文件夹">
          {topDirs.length === 0 ? (
            <p className={s.sub} data-testid="top-empty">
              此位置下没有包含文件的文件夹。
            </p>
          ) : (
            <Table className={s.table} size="small" aria-label="最大的文件夹" data-testid="top-dirs">
              <TableHeader>
                <TableRow>
                  <TableHeaderCell>文件夹</TableHeaderCell>
                  <TableHeaderCell className={s.colSize}>大小</TableHeaderCell>
                  <TableHeaderCell className={s.colFiles}>文件数</TableHeaderCell>
                  <TableHeaderCell className={s.colShare}>占比</TableHeaderCell>
                  <TableHeaderCell className={s.colAction}>操作</TableHeaderCell>
                </TableRow>
              </TableHeader>
              <TableBody>
                {topDirs.map((d) => (
                  <TableRow key={d.path} data-top={d.path} data-size={d.size}>
                    <TableCell>
                      <div className={s.ellipsis} title={d.path}>
                        <Icon name="fa-solid fa-folder" /> {d.name}
                      </div>
                    </TableCell>
                    <TableCell>{formatBytes(d.size)}</TableCell>
                    <TableCell>{formatCount(d.fileCount)}</TableCell>
                    <TableCell>{shareText(d.size, result.totalSize)}</TableCell>
                    <TableCell>
                      <Button
                        size="small"
                        appearance="subtle"
                        icon={<Icon name="fa-solid fa-folder-open" />}
                        onClick={() => void openFolder(d.path)}
                      >
                        在文件管理器中显示
                      </Button>
                    </TableCell>
                  </TableRow>
                ))}
              </TableBody>
            </Table>
          )}
          <ErrorNote title="无法打开位置" text={openError} />
        </Section>
      )}

      {crumbs.length > 0 && (
        <Section
          title="空间分布"
          label="空间分布"
          actions={
            <Button
              size="small"
              icon={<Icon name="fa-solid fa-folder-open" />}
              onClick={() => void openFolder(crumbs[crumbs.length - 1].path)}
            >
              在文件管理器中显示
            </Button>
          }
        >
          <Breadcrumb aria-label="当前位置" data-testid="crumbs">
            {crumbs.map((c, i) => (
              <Fragment key={c.path}>
                <BreadcrumbItem>
                  <BreadcrumbButton current={i === crumbs.length - 1} onClick={() => void browse(crumbs.slice(0, i + 1))}>
                    {c.name}
                  </BreadcrumbButton>
                </BreadcrumbItem>
                {i < crumbs.length - 1 && <BreadcrumbDivider />}
              </Fragment>
            ))}
          </Breadcrumb>
          <ErrorNote title="无法读取此位置" text={browseError} />
          {loadingNode && <Spinner size="tiny" label="正在读取…" />}
          {node && (
            <>
              <div className={s.figures} data-testid="node" data-path={node.path} data-size={node.size}>
                <span>
                  大小 <span className={s.figure}>{formatBytes(node.size)}</span>
                </span>
                <span>
                  文件 <span className={s.figure}>{formatCount(node.fileCount)}</span>
                </span>
              </div>
              {tiles.length > 0 && (
                <div className={s.map} role="group" aria-label="空间分布图" data-testid="treemap">
                  {tiles.map((t, i) => {
                    const opens = t.entry.isDir && t.entry.hasChild;
                    return (
                      <div
                        key={t.entry.path}
                        className={`${s.tile} ${opens ? s.tileOpen : ""}`}
                        data-tile={t.entry.path}
                        title={`${t.entry.path}\n${formatBytes(t.entry.size)}`}
                        role={opens ? "button" : undefined}
                        tabIndex={opens ? 0 : undefined}
                        onClick={() => enter(t.entry)}
                        onKeyDown={(e) => e.key === "Enter" && enter(t.entry)}
                        style={{
                          left: `${(t.x / MAP_WIDTH) * 100}%`,
                          top: `${(t.y / MAP_HEIGHT) * 100}%`,
                          width: `${(t.width / MAP_WIDTH) * 100}%`,
                          height: `${(t.height / MAP_HEIGHT) * 100}%`,
                          backgroundColor: TILE_COLORS[i % TILE_COLORS.length],
                        }}
                      >
                        {t.width > 60 && t.height > 28 && (
                          <>
                            <span className={s.ellipsis}>{t.entry.name}</span>
                            <span>{formatBytes(t.entry.size)}</span>
                          </>
                        )}
                      </div>
                    );
                  })}
                </div>
              )}
              {children.length === 0 ? (
                <p className={s.sub} data-testid="level-empty">
                  此文件夹下没有更多内容。
                </p>
              ) : (
                <Table className={s.table} size="small" aria-label="此层内容" data-testid="level">
                  <TableHeader>
                    <TableRow>
                      <TableHeaderCell>名称</TableHeaderCell>
                      <TableHeaderCell className={s.colSize}>大小</TableHeaderCell>
                      <TableHeaderCell className={s.colFiles}>文件数</TableHeaderCell>
                      <TableHeaderCell className={s.colShare}>占比</TableHeaderCell>
                    </TableRow>
                  </TableHeader>
                  <TableBody>
                    {children.map((c) => (
                      <TableRow key={c.path} data-entry={c.path} data-has-child={c.hasChild ? "1" : "0"}>
                        <TableCell>
                          <div className={s.ellipsis} title={c.path}>
                            <Icon name={c.isDir ? "fa-solid fa-folder" : "fa-solid fa-file"} />{" "}
                            {c.isDir && c.hasChild ? (
                              <Button appearance="transparent" size="small" className={s.link} onClick={() => enter(c)}>
                                {c.name}
                              </Button>
                            ) : (
                              c.name
                            )}
                          </div>
                        </TableCell>
                        <TableCell>{formatBytes(c.size)}</TableCell>
                        <TableCell>{formatCount(c.fileCount)}</TableCell>
                        <TableCell>{shareText(c.size, node.size)}</TableCell>
                      </TableRow>
                    ))}
                  </TableBody>
                </Table>
              )}
            </>
          )}
        </Section>
      )}
    </div>
  );
}
