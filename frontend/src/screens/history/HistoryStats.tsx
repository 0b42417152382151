// The all-time, today's and count figures.
import { makeStyles, tokens } from "@fluentui/react-components";
import { formatBytes, formatCount } from "../../lib/format";
import type { Totals } from "./useHistory";

const useStyles = makeStyles({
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
});

export function HistoryStats({ totals }: { totals: Totals | null }) {
  const s = useStyles();
  const figures = [
    ["累计释放", "total-freed", totals && formatBytes(totals.total)],
    ["今日释放", "today-freed", totals && formatBytes(totals.today)],
    ["清理次数", "task-count", totals && formatCount(totals.count)],
  ] as const;
  return (
    <div className={s.stats} role="group" aria-label="统计">
      {figures.map(([label, testId, value]) => (
        <div className={s.stat} key={testId}>
          <span className={s.statLabel}>{label}</span>
          <span className={`${s.statValue} num`} data-testid={testId}>
            {value ?? "…"}
          </span>
        </div>
      ))}
    </div>
  );
}
