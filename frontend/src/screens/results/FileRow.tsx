// One file of the list: its pick box, name, folder, size and time; greyed once cleaned.
import { Badge, Checkbox, TableCell, TableRow, makeStyles, tokens } from "@fluentui/react-components";
import { categoryInfo } from "../../lib/categories";
import { folderOf, formatBytes, formatTime } from "../../lib/format";
import type { Pickable } from "../../lib/selection";
import type { ScannedFile } from "../../lib/types";
import { Icon } from "../../components";

const useStyles = makeStyles({
  cleaned: { color: tokens.colorNeutralForegroundDisabled },
  ellipsis: { overflow: "hidden", textOverflow: "ellipsis", whiteSpace: "nowrap" },
});

export function FileRow({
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
    <TableRow className={cleaned ? s.cleaned : undefined} data-path={file.path}>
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
