// The analysis's largest folders, each with its share of the whole and a way to show it in the
// file manager.
import { Button, Table, TableBody, TableCell, TableHeader, TableHeaderCell, TableRow } from "@fluentui/react-components";
import { formatBytes, formatCount } from "../../lib/format";
import { shareText } from "../../lib/treemap";
import type { DirAnalysis } from "../../lib/types";
import { ErrorNote, Icon, Section } from "../../components";
import { useShared } from "./styles";

export function TopFolders({
  result,
  openError,
  onOpen,
}: {
  result: DirAnalysis;
  openError: string | null;
  onOpen: (path: string) => void;
}) {
  const t = useShared();
  const topDirs = result.topDirs ?? [];
  return (
    <Section title={`最大的文件夹 · ${result.rootPath}`} label="最大的文件夹">
      {topDirs.length === 0 ? (
        <p className={t.empty} data-testid="top-empty">
          此位置下没有包含文件的文件夹。
        </p>
      ) : (
        <Table className={t.table} size="small" aria-label="最大的文件夹" data-testid="top-dirs">
          <TableHeader>
            <TableRow>
              <TableHeaderCell>文件夹</TableHeaderCell>
              <TableHeaderCell className={t.colSize}>大小</TableHeaderCell>
              <TableHeaderCell className={t.colFiles}>文件数</TableHeaderCell>
              <TableHeaderCell className={t.colShare}>占比</TableHeaderCell>
              <TableHeaderCell className={t.colAction}>操作</TableHeaderCell>
            </TableRow>
          </TableHeader>
          <TableBody>
            {topDirs.map((d) => (
              <TableRow key={d.path} data-top={d.path} data-size={d.size}>
                <TableCell>
                  <div className={t.ellipsis} title={d.path}>
                    <Icon name="fa-solid fa-folder" /> {d.name}
                  </div>
                </TableCell>
                <TableCell>{formatBytes(d.size)}</TableCell>
                <TableCell>{formatCount(d.fileCount)}</TableCell>
                <TableCell>{shareText(d.size, result.totalSize)}</TableCell>
                <TableCell>
                  <Button size="small" appearance="subtle" icon={<Icon name="fa-solid fa-folder-open" />} onClick={() => onOpen(d.path)}>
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
  );
}
