// One category of the results (or all files) as a button that shows its files.
import { ToggleButton, makeStyles, tokens } from "@fluentui/react-components";
import { formatBytes, formatCount } from "../../lib/format";
import { Icon } from "../../components";

const useStyles = makeStyles({
  button: { minWidth: "160px", justifyContent: "flex-start", height: "auto", padding: "8px 12px" },
  text: { display: "flex", flexDirection: "column", alignItems: "flex-start", textAlign: "left" },
  meta: { color: tokens.colorNeutralForeground3, fontSize: tokens.fontSizeBase200 },
});

export function CategoryButton({
  id,
  name,
  icon,
  count,
  size,
  checked,
  onChoose,
}: {
  /** The category's id; undefined for the button of all files. */
  id?: string;
  name: string;
  icon: string;
  /** Undefined while the count is still being read. */
  count: number | undefined;
  size: number;
  checked: boolean;
  onChoose: () => void;
}) {
  const s = useStyles();
  return (
    <ToggleButton className={s.button} checked={checked} data-category={id} onClick={onChoose} icon={<Icon name={icon} />}>
      <span className={s.text}>
        <span>{name}</span>
        <span className={`${s.meta} num`}>
          {count === undefined ? "…" : `${formatCount(count)} 个`} · {formatBytes(size)}
        </span>
      </span>
    </ToggleButton>
  );
}
