// What the analyzer's parts share: table columns and figures.
import { makeStyles, tokens } from "@fluentui/react-components";

export const useShared = makeStyles({
  table: { tableLayout: "fixed", width: "100%" },
  colSize: { width: "110px" },
  colFiles: { width: "110px" },
  colShare: { width: "90px" },
  colAction: { width: "150px" },
  ellipsis: { overflow: "hidden", textOverflow: "ellipsis", whiteSpace: "nowrap" },
  empty: { color: tokens.colorNeutralForeground3, margin: 0 },
  figures: { display: "flex", flexWrap: "wrap", gap: "24px", color: tokens.colorNeutralForeground2 },
  figure: { fontWeight: tokens.fontWeightSemibold, color: tokens.colorNeutralForeground1 },
});
