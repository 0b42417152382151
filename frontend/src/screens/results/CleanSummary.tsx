// What a cleanup did: files and bytes, the files it skipped and why, and any problem.
import { MessageBar, MessageBarBody, MessageBarTitle, makeStyles } from "@fluentui/react-components";
import { formatBytes, formatCount, formatDuration } from "../../lib/format";
import type { CleanResult } from "../../lib/types";

const useStyles = makeStyles({
  list: { margin: 0, paddingLeft: "20px" },
});

export function CleanSummary({ result, recycle }: { result: CleanResult; recycle: boolean }) {
  const s = useStyles();
  const skipped = result.skippedItems ?? [];
  return (
    <div role="status" data-testid="clean-result">
      <MessageBar intent={result.errorMsg ? "warning" : "success"}>
        <MessageBarBody>
          <MessageBarTitle>{recycle ? "已移到回收站" : "已永久删除"}</MessageBarTitle>
          <span className="num">
            删除 {formatCount(result.filesCount)} 个文件，释放 {formatBytes(result.freedBytes)}，用时 {formatDuration(result.durationSec)}
            {result.skippedCount > 0 && `，跳过 ${formatCount(result.skippedCount)} 个`}。
          </span>
        </MessageBarBody>
      </MessageBar>
      {skipped.length > 0 && (
        <MessageBar intent="info">
          <MessageBarBody>
            <MessageBarTitle>跳过的文件{result.skippedCount > skipped.length && `（前 ${skipped.length} 个）`}</MessageBarTitle>
            <ul className={s.list}>
              {skipped.map((t, i) => (
                <li key={i}>{t}</li>
              ))}
            </ul>
          </MessageBarBody>
        </MessageBar>
      )}
      {result.errorMsg && (
        <MessageBar intent="error">
          <MessageBarBody>
            <MessageBarTitle>问题</MessageBarTitle>
            {result.errorMsg}
          </MessageBarBody>
        </MessageBar>
      )}
    </div>
  );
}
