// The machine's drives as buttons that add a drive to a typed list of locations or take it out.
import { ToggleButton, makeStyles, tokens } from "@fluentui/react-components";
import { formatBytes } from "../lib/format";
import { hasDrive, toggleDrive, useDrives } from "../lib/drives";
import { Icon } from "../components";

const useStyles = makeStyles({
  row: { display: "flex", flexWrap: "wrap", alignItems: "center", gap: "6px" },
  label: { color: tokens.colorNeutralForeground3, fontSize: tokens.fontSizeBase200 },
  error: { color: tokens.colorPaletteRedForeground1, fontSize: tokens.fontSizeBase200 },
});

export function DrivePicker({ value, onChange, disabled }: { value: string; onChange: (v: string) => void; disabled?: boolean }) {
  const s = useStyles();
  const { drives, error } = useDrives();
  if (error) {
    return (
      <div className={s.row}>
        <span className={s.error} role="alert">
          无法列出驱动器：<span data-error-text>{error}</span>
        </span>
      </div>
    );
  }
  if (!drives || drives.length === 0) return null;
  return (
    <div className={s.row} role="group" aria-label="本机驱动器">
      <span className={s.label}>本机驱动器：</span>
      {drives.map((d) => (
        <ToggleButton
          key={d.letter}
          size="small"
          checked={hasDrive(value, d.letter)}
          disabled={disabled}
          title={`可用 ${formatBytes(d.available)}，共 ${formatBytes(d.total)}`}
          onClick={() => onChange(toggleDrive(value, d.letter))}
        >
          <Icon name="fa-solid fa-hard-drive" /> {d.letter}
        </ToggleButton>
      ))}
    </div>
  );
}
