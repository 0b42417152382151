// Community rule files (winapp2.ini format) in the settings screen: add a file the user picks,
// see what was read and what was not, remove a file. Nothing is downloaded.
import { Button, MessageBar, MessageBarBody, makeStyles, tokens } from "@fluentui/react-components";
import { useCallback, useEffect, useRef, useState } from "react";
import { call, errorText } from "../lib/bridge";
import type { RuleFileSummary } from "../lib/types";
import { ErrorNote, Icon, Section } from "../components";

const MAX_FILE_BYTES = 16 * 1024 * 1024;

const useStyles = makeStyles({
  list: { display: "flex", flexDirection: "column", gap: "8px", margin: 0, padding: 0, listStyle: "none" },
  item: { display: "flex", flexDirection: "column", gap: "4px" },
  row: { display: "flex", alignItems: "center", gap: "8px" },
  name: { fontWeight: tokens.fontWeightSemibold, flexGrow: 1, overflowWrap: "anywhere" },
  hint: { color: tokens.colorNeutralForeground3, fontSize: tokens.fontSizeBase200 },
  problems: { margin: 0, paddingLeft: "20px", color: tokens.colorPaletteDarkOrangeForeground1, fontSize: tokens.fontSizeBase200 },
});

function problemText(p: { line: number; text: string }) {
  return p.line > 0 ? `第 ${p.line} 行: ${p.text}` : p.text;
}

export function RuleFilesSection() {
  const s = useStyles();
  const [files, setFiles] = useState<RuleFileSummary[]>([]);
  const [error, setError] = useState<string | null>(null);
  const [added, setAdded] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const input = useRef<HTMLInputElement>(null);

  const load = useCallback(async () => {
    try {
      setFiles((await call("rules", "GetRuleFiles")) ?? []);
    } catch (e) {
      setError(errorText(e));
    }
  }, []);
  useEffect(() => void load(), [load]);

  const add = async (file: File) => {
    setError(null);
    setAdded(null);
    if (file.size > MAX_FILE_BYTES) {
      setError("规则文件超过 16 MiB");
      return;
    }
    setBusy(true);
    try {
      const text = await file.text();
      const r = await call("rules", "AddRuleFile", file.name, text);
      setAdded(`已添加 ${r.name}：${r.entries} 个条目。`);
      await load();
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
      if (input.current) input.current.value = "";
    }
  };

  const remove = async (name: string) => {
    setError(null);
    setAdded(null);
    try {
      await call("rules", "RemoveRuleFile", name);
      await load();
    } catch (e) {
      setError(errorText(e));
    }
  };

  return (
    <Section title="社区清理规则" label="社区清理规则">
      <div className={s.hint}>
        可添加 winapp2.ini 格式的规则文件。条目默认不启用；在“垃圾清理”中勾选后，扫描结果会先列出每个文件，确认后才会删除。
      </div>
      <div className={s.row}>
        <input
          ref={input}
          type="file"
          accept=".ini,text/plain"
          aria-label="选择规则文件"
          style={{ display: "none" }}
          onChange={(e) => {
            const f = e.target.files?.[0];
            if (f) void add(f);
          }}
        />
        <Button icon={<Icon name="fa-solid fa-file-circle-plus" />} disabled={busy} onClick={() => input.current?.click()}>
          添加规则文件
        </Button>
      </div>
      <ErrorNote title="规则文件" text={error} />
      {added && (
        <MessageBar intent="success" role="status">
          <MessageBarBody>{added}</MessageBarBody>
        </MessageBar>
      )}
      {files.length === 0 ? (
        <div className={s.hint}>尚未添加规则文件。</div>
      ) : (
        <ul className={s.list} aria-label="规则文件">
          {files.map((f) => (
            <li key={f.name} className={s.item} data-rule-file={f.name}>
              <div className={s.row}>
                <span className={s.name}>{f.name}</span>
                <span className={s.hint}>{f.entries} 个条目</span>
                <Button size="small" appearance="subtle" onClick={() => void remove(f.name)} aria-label={`移除 ${f.name}`}>
                  移除
                </Button>
              </div>
              {(f.problems?.length ?? 0) > 0 && (
                <ul className={s.problems} aria-label={`${f.name} 中未采用的内容`}>
                  {f.problems!.map((p, i) => (
                    <li key={i}>{problemText(p)}</li>
                  ))}
                  {f.moreProblems > 0 && <li>另有 {f.moreProblems} 处问题未列出</li>}
                </ul>
              )}
            </li>
          ))}
        </ul>
      )}
    </Section>
  );
}
