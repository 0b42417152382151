// Scan, results, picking and cleaning: the main screen.
import {
  Button,
  Checkbox,
  Field,
  Input,
  MessageBar,
  MessageBarBody,
  MessageBarTitle,
  ProgressBar,
  SpinButton,
  makeStyles,
  tokens,
} from "@fluentui/react-components";
import { useCallback, useEffect, useRef, useState } from "react";
import { BACKEND_TEXT } from "../lib/api";
import { call, errorText } from "../lib/bridge";
import { SCANNABLE, parseDrives } from "../lib/categories";
import { formatBytes, formatCount } from "../lib/format";
import { useRepeater } from "../lib/repeater";
import type { CleanResult, ScanOptions, ScanProgress, ScanResult } from "../lib/types";
import type { PageSettings } from "../settings";
import { ErrorNote, Icon, Screen, Section } from "../components";
import { DrivePicker } from "./DrivePicker";
import { ResultsView } from "./ResultsView";
import { RuleEntries } from "./RuleEntries";

const PHASE_TEXT: Record<string, string> = {
  idle: "准备中",
  scanning: "正在扫描文件",
  dupcheck: "正在查找重复文件",
  done: "扫描完成",
  cancelled: "扫描已取消",
  error: "扫描失败",
};

const POLL_MS = 250;

const useStyles = makeStyles({
  form: { display: "grid", gridTemplateColumns: "minmax(0, 2fr) minmax(0, 1fr)", gap: "12px 20px", alignItems: "start" },
  cats: { display: "flex", flexWrap: "wrap", gap: "4px 16px" },
  full: { gridColumn: "1 / -1" },
  actions: { display: "flex", gap: "8px", alignItems: "center" },
  hint: { color: tokens.colorNeutralForeground3, fontSize: tokens.fontSizeBase200 },
  stats: { display: "grid", gridTemplateColumns: "repeat(3, minmax(0, 1fr))", gap: "12px" },
  stat: { display: "flex", flexDirection: "column", gap: "2px" },
  statLabel: { color: tokens.colorNeutralForeground3, fontSize: tokens.fontSizeBase200 },
  statValue: { fontSize: tokens.fontSizeBase500, fontWeight: tokens.fontWeightSemibold },
});

type Stage = { kind: "form" } | { kind: "running" } | { kind: "result"; result: ScanResult; serial: number };

export function CleanScreen({
  active = true,
  settings,
  onCleaned,
}: {
  active?: boolean;
  settings: PageSettings;
  onCleaned: (r: CleanResult) => void;
}) {
  const s = useStyles();
  const [drives, setDrives] = useState(settings.drives);
  const [minSizeKB, setMinSizeKB] = useState(settings.minSizeKB);
  const [cats, setCats] = useState<string[]>(SCANNABLE.map((c) => c.id));
  const [rules, setRules] = useState<string[]>([]);
  const [stage, setStage] = useState<Stage>({ kind: "form" });
  const [progress, setProgress] = useState<ScanProgress | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [notice, setNotice] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  // A cleanup of the shown results runs: a scan now would replace them and hide its outcome.
  const [cleaning, setCleaning] = useState(false);
  const serial = useRef(0);

  // New defaults from the settings screen reach an untouched form.
  useEffect(() => setDrives(settings.drives), [settings.drives]);
  useEffect(() => setMinSizeKB(settings.minSizeKB), [settings.minSizeKB]);

  const finish = useCallback(async (p: ScanProgress) => {
    if (p.phase === "done") {
      try {
        const result = await call("scanner", "GetScanResult");
        serial.current++;
        setStage({ kind: "result", result, serial: serial.current });
      } catch (e) {
        setError(errorText(e));
        setStage({ kind: "form" });
      }
      return;
    }
    setStage({ kind: "form" });
    if (p.phase === "cancelled") {
      setNotice("扫描已取消，之前的结果不再显示。");
      return;
    }
    // The scan's own error text comes back from GetScanResult when an earlier scan succeeded.
    try {
      await call("scanner", "GetScanResult");
      setError("扫描失败");
    } catch (e) {
      const text = errorText(e);
      setError(text === BACKEND_TEXT.noScanResult ? "扫描失败" : text);
    }
  }, []);

  const poller = useRepeater(async () => {
    try {
      const p = await call("scanner", "GetProgress");
      setProgress(p);
      if (p.phase === "scanning" || p.phase === "dupcheck" || p.phase === "idle") return;
      await finish(p);
    } catch (e) {
      setError(errorText(e));
      setStage({ kind: "form" });
    }
    return "stop";
  }, POLL_MS);

  const start = async () => {
    setError(null);
    setNotice(null);
    const list = parseDrives(drives);
    if (list.length === 0) {
      setError("请至少输入一个驱动器或文件夹，例如 C:");
      return;
    }
    const options: ScanOptions = {
      drives: list,
      categories: cats,
      minSizeKB: Math.max(0, Math.floor(minSizeKB || 0)),
      scanHidden: false,
      scanSystemFiles: false,
      excludePaths: null,
      extensions: null,
      rules: rules.length > 0 ? rules : null,
    };
    setBusy(true);
    try {
      await call("scanner", "Scan", options);
      setProgress({ phase: "scanning", filesScanned: 0, totalSize: 0, percent: 0 });
      setStage({ kind: "running" });
      poller.start();
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };

  const cancel = async () => {
    try {
      await call("scanner", "CancelScan");
    } catch (e) {
      setError(errorText(e));
    }
  };

  const toggleCat = (id: string, on: boolean) =>
    setCats((old) => (on ? SCANNABLE.map((c) => c.id).filter((c) => c === id || old.includes(c)) : old.filter((c) => c !== id)));

  const running = stage.kind === "running";
  return (
    <Screen title="垃圾清理" subtitle="扫描临时文件、缓存、日志和重复文件，选出要删除的文件后再清理。">
      <Section title="扫描范围" label="扫描范围">
        <form
          className={s.form}
          onSubmit={(e) => {
            e.preventDefault();
            if (!running && !busy && !cleaning) void start();
          }}
        >
          <Field label="驱动器或文件夹" hint="多个位置用逗号分隔，例如 C:, D:">
            <Input value={drives} onChange={(_, d) => setDrives(d.value)} disabled={running} aria-label="驱动器或文件夹" />
          </Field>
          <Field label="最小文件大小（KB）" hint="小于此大小的文件不列出">
            <SpinButton
              value={minSizeKB}
              min={0}
              step={64}
              disabled={running}
              onChange={(_, d) => {
                const v = d.value ?? Number(d.displayValue);
                if (Number.isFinite(v)) setMinSizeKB(Math.max(0, Math.floor(v as number)));
              }}
              aria-label="最小文件大小（KB）"
            />
          </Field>
          <div className={s.full}>
            <DrivePicker value={drives} onChange={setDrives} disabled={running} />
          </div>
          <fieldset className={s.full} style={{ border: "none", margin: 0, padding: 0 }}>
            <legend style={{ padding: 0, marginBottom: 4 }}>垃圾类别</legend>
            <div className={s.cats}>
              {SCANNABLE.map((c) => (
                <Checkbox
                  key={c.id}
                  checked={cats.includes(c.id)}
                  disabled={running}
                  onChange={(_, d) => toggleCat(c.id, !!d.checked)}
                  label={
                    <span>
                      <Icon name={c.icon} /> {c.name}
                    </span>
                  }
                />
              ))}
            </div>
            <div className={s.hint}>
              {cats.length === 0 && rules.length > 0
                ? "只扫描勾选的社区规则所指的文件夹。"
                : cats.length === 0
                  ? "未选择类别：将扫描整个驱动器上的全部文件（不查找重复文件）。"
                  : "按类别扫描时会同时查找重复文件。"}
            </div>
          </fieldset>
          <RuleEntries active={active} disabled={running} onChange={setRules} />
          <div className={`${s.actions} ${s.full}`}>
            {running ? (
              <Button appearance="secondary" icon={<Icon name="fa-solid fa-stop" />} onClick={cancel} type="button">
                取消扫描
              </Button>
            ) : (
              <Button appearance="primary" icon={<Icon name="fa-solid fa-magnifying-glass" />} type="submit" disabled={busy || cleaning}>
                开始扫描
              </Button>
            )}
          </div>
        </form>
        <ErrorNote title="扫描出错" text={error} />
        {notice && (
          <MessageBar intent="info">
            <MessageBarBody>{notice}</MessageBarBody>
          </MessageBar>
        )}
      </Section>

      {running && progress && (
        <Section title={PHASE_TEXT[progress.phase] ?? progress.phase} label="扫描进度">
          <ProgressBar value={progress.percent / 100} thickness="large" aria-label="扫描进度" />
          <div className={s.stats} aria-live="polite">
            <div className={s.stat}>
              <span className={s.statLabel}>进度</span>
              <span className={`${s.statValue} num`}>{progress.percent}%</span>
            </div>
            <div className={s.stat}>
              <span className={s.statLabel}>已找到文件</span>
              <span className={`${s.statValue} num`}>{formatCount(progress.filesScanned)}</span>
            </div>
            <div className={s.stat}>
              <span className={s.statLabel}>已找到大小</span>
              <span className={`${s.statValue} num`}>{formatBytes(progress.totalSize)}</span>
            </div>
          </div>
        </Section>
      )}

      {stage.kind === "result" && (
        <ResultsView key={stage.serial} result={stage.result} settings={settings} onCleaned={onCleaned} onCleaning={setCleaning} />
      )}
      {stage.kind === "form" && !error && !notice && (
        <MessageBar intent="info">
          <MessageBarBody>
            <MessageBarTitle>尚未扫描</MessageBarTitle>
            选择位置和类别后点击“开始扫描”。
          </MessageBarBody>
        </MessageBar>
      )}
    </Screen>
  );
}
