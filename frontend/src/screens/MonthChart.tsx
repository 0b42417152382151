// Bytes freed per month as bars, oldest on the left; drawn as SVG, no chart library needed for
// at most twelve bars.
import { makeStyles, tokens } from "@fluentui/react-components";
import { formatBytes, formatCount, formatMonth } from "../lib/format";
import type { MonthStat } from "../lib/types";

const useStyles = makeStyles({
  svg: { width: "100%", height: "220px", display: "block" },
  bar: { fill: tokens.colorBrandBackground },
  axis: { stroke: tokens.colorNeutralStroke1 },
  label: { fill: tokens.colorNeutralForeground3, fontSize: "11px" },
  value: { fill: tokens.colorNeutralForeground1, fontSize: "11px" },
  empty: { color: tokens.colorNeutralForeground3, margin: 0 },
});

export function MonthChart({ months }: { months: MonthStat[] }) {
  const s = useStyles();
  if (months.length === 0) return <p className={s.empty}>还没有完成的清理。</p>;
  const data = [...months].reverse();
  const W = 720;
  const H = 220;
  const top = 22;
  const bottom = 30;
  const max = Math.max(1, ...data.map((m) => m.totalFreed));
  const slot = W / Math.max(data.length, 6);
  const barW = Math.min(56, slot * 0.6);
  return (
    <svg className={s.svg} viewBox={`0 0 ${W} ${H}`} preserveAspectRatio="xMinYMid meet" role="img" aria-label="每月释放空间">
      <line className={s.axis} x1={0} x2={W} y1={H - bottom} y2={H - bottom} />
      {data.map((m, i) => {
        const h = ((H - top - bottom) * m.totalFreed) / max;
        const x = i * slot + (slot - barW) / 2;
        const y = H - bottom - h;
        return (
          <g key={m.month} data-month={m.month}>
            <title>{`${formatMonth(m.month)}：${formatCount(m.count)} 次清理，释放 ${formatBytes(m.totalFreed)}`}</title>
            <rect className={s.bar} x={x} y={y} width={barW} height={Math.max(h, 1)} rx={3} />
            <text className={s.value} x={x + barW / 2} y={y - 6} textAnchor="middle">
              {formatBytes(m.totalFreed)}
            </text>
            <text className={s.label} x={x + barW / 2} y={H - bottom + 18} textAnchor="middle">
              {formatMonth(m.month)}
            </text>
          </g>
        );
      })}
    </svg>
  );
}
