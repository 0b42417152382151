// The files one cleanup removed, with the problem it met, if any.
import {
  Button,
  Spinner,
  Table,
  TableBody,
  TableCell,
  TableHeader,
  TableHeaderCell,
  TableRow,
  makeStyles,
  tokens,
} from "@fluentui/react-components";
import { categoryInfo } from "../../lib/categories";
import { formatBytes, formatTime } from "../../lib/format";
import type { CleanedFileRecord, CleanupTask } from "../../lib/types";
import { ErrorNote, Icon, Section } from "../../components";

const NO_PATH = "（路径无法解密）";

const useStyles = makeStyles({
  table: { tableLayout: "fixed", width: "100%" },
  colSize: { width: "92px" },
  colCat: { width: "130px" },
  ellipsis: { overflow: "hidden", textOverflow: "ellipsis", whiteSpace: "nowrap" },
  muted: { color: tokens.colorNeutralForeground3, margin: 0 },
});

function FileTable({ files }: { files: CleanedFileRecord[] }) {
  const s = useStyles();
  return (
    <Table className={s.table} size="small" aria-label="清理的文件">
      <TableHeader>
        <TableRow>
          <TableHeaderCell>名称</TableHeaderCell>
          <TableHeaderCell>完整路径</TableHeaderCell>
          <TableHeaderCell className={s.colSize}>大小</TableHeaderCell>
          <TableHeaderCell className={s.colCat}>类别</TableHeaderCell>
        </TableRow>
      </TableHeader>
      <TableBody>
        {files.map((f) => (
          <TableRow key={f.id} data-file={f.fileName}>
            <TableCell className={s.ellipsis} title={f.fileName}>
              {f.fileName}
            </TableCell>
            <TableCell className={s.ellipsis} title={f.path || NO_PATH}>
              {f.path || NO_PATH}
            </TableCell>
            <TableCell className="num">{formatBytes(f.size)}</TableCell>
            <TableCell>
              <Icon name={categoryInfo(f.category).icon} /> {categoryInfo(f.category).name}
            </TableCell>
          </TableRow>
        ))}
      </TableBody>
    </Table>
  );
}

export function TaskFilesPanel({
  task,
  files,
  error,
  onClose,
}: {
  task: CleanupTask;
  files: CleanedFileRecord[] | null;
  error: string | null;
  onClose: () => void;
}) {
  const s = useStyles();
  return (
    <Section
      title={`${formatTime(task.startedAt)} 清理的文件`}
      label="记录中的文件"
      actions={
        <Button appearance="subtle" icon={<Icon name="fa-solid fa-xmark" />} onClick={onClose}>
          关闭
        </Button>
      }
    >
      {task.errorMessage && <ErrorNote title="这次清理的问题" text={task.errorMessage} />}
      <ErrorNote title="读取文件失败" text={error} />
      {files === null && !error && <Spinner size="small" />}
      {files && files.length === 0 && <p className={s.muted}>这次清理没有删除文件。</p>}
      {files && files.length > 0 && <FileTable files={files} />}
    </Section>
  );
}
