// The first screen: operating system, uptime, memory and processor load, the drives with their
// space and the fullest one, and shortcuts to a junk scan and the disk analyzer. The figures are
// refreshed while the screen is shown; each reading waits out the program's one-second processor
// sample, and the next starts only after the previous one answered.
import { Button, ProgressBar, Spinner, makeStyles, tokens } from "@fluentui/react-components";
import { useEffect, useState } from "react";
import { call, errorText } from "../lib/bridge";
import { formatBytes, formatPercent, formatUptime } from "../lib/format";
import { useRepeater } from "../lib/repeater";
import type { DriveInfo, SystemInfo } from "../lib/types";
import { ErrorNote, Icon, Screen, Section } from "../components";

/** Pause between the end of one reading and the start of the next. */
const REFRESH_PAUSE_MS = 2000;

const useStyles = makeStyles({
  shortcuts: { display: "flex", gap: "8px", flexWrap: "wrap" },
  stats: { display: "grid", gridTemplateColumns: "repeat(4, minmax(0, 1fr))", gap: "12px" },
  stat: {
    display: "flex",
    flexDirection: "column",
    gap: "6px",
    padding: "14px 18px",
    backgroundColor: tokens.colorNeutralBackground1,
    borderRadius: tokens.borderRadiusLarge,
    boxShadow: tokens.shadow4,
    minWidth: 0,
  },
  statLabel: { display: "flex", alignItems: "center", gap: "6px", color: tokens.colorNeutralForeground3, fontSize: tokens.fontSizeBase200 },
  statValue: { fontSize: tokens.fontSizeBase600, fontWeight: tokens.fontWeightSemibold },
  statNote: { color: tokens.colorNeutralForeground3, fontSize: tokens.fontSizeBase200 },
  drives: { display: "flex", flexDirection: "column", gap: "14px", margin: 0, padding: 0, listStyle: "none" },
  drive: { display: "grid", gridTemplateColumns: "minmax(80px, 160px) minmax(0, 1fr) 72px", gap: "4px 16px", alignItems: "center" },
  letter: { fontWeight: tokens.fontWeightSemibold, overflow: "hidden", textOverflow: "ellipsis", whiteSpace: "nowrap" },
  percent: { textAlign: "right", fontWeight: tokens.fontWeightSemibold },
  driveNote: { gridColumn: "2 / 4", color: tokens.colorNeutralForeground3, fontSize: tokens.fontSizeBase200 },
  muted: { color: tokens.colorNeutralForeground3, margin: 0 },
  center: { display: "flex", justifyContent: "center", padding: "48px 0" },
});

function barColor(p: number): "brand" | "warning" | "error" {
  if (p >= 95) return "error";
  if (p >= 85) return "warning";
  return "brand";
}

function DriveRow({ d }: { d: DriveInfo }) {
  const s = useStyles();
  return (
    <li
      className={s.drive}
      data-drive={d.letter}
      data-total={d.total}
      data-used={d.used}
      data-available={d.available}
      data-percentage={d.percentage}
    >
      <span className={s.letter} title={d.letter}>
        <Icon name="fa-solid fa-hard-drive" /> {d.letter}
      </span>
      <ProgressBar
        value={d.percentage / 100}
        max={1}
        thickness="large"
        color={barColor(d.percentage)}
        aria-label={`${d.letter} 已用 ${formatPercent(d.percentage)}`}
      />
      <span className={`${s.percent} num`}>{formatPercent(d.percentage)}</span>
      <span className={`${s.driveNote} num`}>
        已用 {formatBytes(d.used)}，可用 {formatBytes(d.available)}，共 {formatBytes(d.total)}
      </span>
    </li>
  );
}

export interface DashboardProps {
  /** True while the screen is shown: the figures refresh only then. */
  active: boolean;
  /** Opens the junk scan. */
  onScan: () => void;
  /** Opens the disk analyzer; without it the shortcut is not offered. */
  onAnalyze?: () => void;
}

export function DashboardScreen({ active, onScan, onAnalyze }: DashboardProps) {
  const s = useStyles();
  const [info, setInfo] = useState<SystemInfo | null>(null);
  const [samples, setSamples] = useState(0);
  const [error, setError] = useState<string | null>(null);
  const [drivesError, setDrivesError] = useState<string | null>(null);
  const repeater = useRepeater(async () => {
    try {
      const next = await call("sysinfo", "GetSystemInfo");
      setInfo(next);
      setSamples((n) => n + 1);
      setError(null);
      if (next.drives === null) {
        // The reading leaves the listing's reason out; GetDrives answers with it.
        try {
          await call("sysinfo", "GetDrives");
          setDrivesError("驱动器列表暂时无法读取。");
        } catch (e) {
          setDrivesError(errorText(e));
        }
      } else {
        setDrivesError(null);
      }
    } catch (e) {
      setError(errorText(e));
    }
  }, REFRESH_PAUSE_MS);

  useEffect(() => {
    if (active) repeater.start();
    else void repeater.stop();
  }, [active, repeater]);

  const disk = info?.diskUsage;
  const mem = info?.memoryUsage;
  return (
    <Screen
      title="系统概览"
      subtitle="本机的驱动器、内存和处理器负载，显示本页时每隔几秒刷新。"
      data-samples={samples}
      actions={
        <div className={s.shortcuts} role="group" aria-label="快捷操作">
          <Button appearance="primary" icon={<Icon name="fa-solid fa-broom" />} onClick={onScan}>
            扫描垃圾
          </Button>
          {onAnalyze && (
            <Button icon={<Icon name="fa-solid fa-chart-pie" />} onClick={onAnalyze}>
              分析磁盘空间
            </Button>
          )}
        </div>
      }
    >
      <ErrorNote title="读取系统信息失败" text={error} />

      {!info ? (
        !error && (
          <div className={s.center}>
            <Spinner label="正在读取系统信息…" />
          </div>
        )
      ) : (
        <>
          <div className={s.stats}>
            <div className={s.stat} data-testid="os">
              <span className={s.statLabel}>
                <Icon name="fa-solid fa-desktop" /> 操作系统
              </span>
              <span className={s.statValue}>{info.os === "windows" ? "Windows" : info.os}</span>
            </div>
            <div className={s.stat} data-testid="uptime" data-seconds={info.uptimeSeconds}>
              <span className={s.statLabel}>
                <Icon name="fa-solid fa-clock" /> 已运行
              </span>
              <span className={`${s.statValue} num`}>{formatUptime(info.uptimeSeconds)}</span>
            </div>
            <div className={s.stat} data-testid="memory" data-total={mem!.total} data-used={mem!.used}>
              <span className={s.statLabel}>
                <Icon name="fa-solid fa-memory" /> 内存
              </span>
              <span className={`${s.statValue} num`}>{formatPercent(mem!.percentage)}</span>
              <ProgressBar value={mem!.percentage / 100} max={1} color={barColor(mem!.percentage)} aria-label="内存占用" />
              <span className={`${s.statNote} num`}>
                已用 {formatBytes(mem!.used)}，共 {formatBytes(mem!.total)}
              </span>
            </div>
            <div className={s.stat} data-testid="cpu">
              <span className={s.statLabel}>
                <Icon name="fa-solid fa-microchip" /> 处理器
              </span>
              <span className={`${s.statValue} num`}>{formatPercent(info.cpuUsage)}</span>
              <ProgressBar value={info.cpuUsage / 100} max={1} color={barColor(info.cpuUsage)} aria-label="处理器负载" />
              <span className={s.statNote}>最近一秒的平均负载</span>
            </div>
          </div>

          <Section
            title="驱动器"
            label="驱动器"
            actions={
              disk && disk.drive ? (
                <span className="num" data-testid="fullest" data-drive={disk.drive}>
                  最满的驱动器：{disk.drive}（{formatPercent(disk.percentage)}，已用 {formatBytes(disk.used)}，共 {formatBytes(disk.total)}
                  ）
                </span>
              ) : (
                <span data-testid="fullest" data-drive="">
                  最满的驱动器：—
                </span>
              )
            }
          >
            {info.drives === null ? (
              <ErrorNote title="无法读取驱动器列表" text={drivesError ?? "正在查询原因…"} />
            ) : info.drives.length === 0 ? (
              <p className={s.muted}>没有可以显示的驱动器。</p>
            ) : (
              <ul className={s.drives}>
                {info.drives.map((d) => (
                  <DriveRow key={d.letter} d={d} />
                ))}
              </ul>
            )}
          </Section>
        </>
      )}
    </Screen>
  );
}
