// Where to analyse (a drive of this machine or a typed folder), the start and cancel buttons, and
// the run's progress and figures.
import { Button, Field, Input, ProgressBar, ToggleButton, makeStyles } from "@fluentui/react-components";
import { useEffect, useState } from "react";
import { useDrives } from "../../lib/drives";
import { formatBytes, formatCount } from "../../lib/format";
import type { AnalyzeProgress } from "../../lib/types";
import { ErrorNote, Icon, Section } from "../../components";
import type { Analysis } from "./useAnalysis";
import { useShared } from "./styles";

const useStyles = makeStyles({
  row: { display: "flex", flexWrap: "wrap", gap: "8px", alignItems: "flex-end" },
  grow: { flexGrow: 1, minWidth: "260px" },
});

function phaseText(p: AnalyzeProgress): string {
  if (p.phase === "scanning") return "正在分析";
  if (p.phase === "done") return "分析完成";
  return p.phase === "cancelled" ? "已取消" : "分析失败";
}

export function RunPanel({ run, onStart }: { run: Analysis; onStart: (root: string) => void }) {
  const s = useStyles();
  const t = useShared();
  const { drives } = useDrives();
  const [root, setRoot] = useState("");
  const { progress, scanning } = run;

  // The first drive is offered until the user picks or types another root.
  useEffect(() => {
    if (root === "" && drives && drives.length > 0) setRoot(drives[0].letter);
  }, [drives, root]);

  return (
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
            onKeyDown={(e) => e.key === "Enter" && root.trim() && !scanning && onStart(root)}
          />
        </Field>
        {scanning ? (
          <Button icon={<Icon name="fa-solid fa-stop" />} onClick={() => void run.cancel()}>
            取消分析
          </Button>
        ) : (
          <Button appearance="primary" icon={<Icon name="fa-solid fa-chart-pie" />} disabled={!root.trim()} onClick={() => onStart(root)}>
            开始分析
          </Button>
        )}
      </div>
      {progress && progress.phase !== "idle" && (
        <div data-testid="analyze-progress" data-phase={progress.phase}>
          {scanning && <ProgressBar value={progress.percent / 100} thickness="large" />}
          <div className={t.figures}>
            <span>
              {phaseText(progress)}
              {scanning && (
                <>
                  {" "}
                  ·{" "}
                  <span className={t.figure} data-testid="analyze-percent">
                    {progress.percent}%
                  </span>
                </>
              )}
            </span>
            <span>
              文件{" "}
              <span className={t.figure} data-testid="analyze-files">
                {formatCount(progress.filesScanned)}
              </span>
            </span>
            {scanning && (
              <span>
                文件夹{" "}
                <span className={t.figure} data-testid="analyze-dirs">
                  {formatCount(progress.dirsScanned)}
                </span>
              </span>
            )}
            <span>
              大小{" "}
              <span className={t.figure} data-testid="analyze-size">
                {formatBytes(progress.totalSize)}
              </span>
            </span>
          </div>
        </div>
      )}
      <ErrorNote title="分析失败" text={run.error} />
    </Section>
  );
}
