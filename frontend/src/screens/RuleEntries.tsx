// The community rule entries detected on this machine, grouped, for the scan form: a ticked
// entry is scanned as a category of its own. The choice is kept by the program.
import {
  Button,
  Checkbox,
  Dialog,
  DialogActions,
  DialogBody,
  DialogContent,
  DialogSurface,
  DialogTitle,
  makeStyles,
  MessageBar,
  MessageBarBody,
  MessageBarTitle,
  Spinner,
  tokens,
} from "@fluentui/react-components";
import { useEffect, useRef, useState } from "react";
import { call, errorText } from "../lib/bridge";
import type { RegCleanResult, RuleEntry } from "../lib/types";
import { ErrorNote } from "../components";

const BACKUP_FOLDER = "%LOCALAPPDATA%\\Kelvaro\\backups\\registry";

const useStyles = makeStyles({
  groups: { display: "flex", flexDirection: "column", gap: "8px" },
  group: { display: "flex", flexDirection: "column", gap: "2px" },
  groupName: { fontWeight: tokens.fontWeightSemibold },
  entries: { display: "flex", flexWrap: "wrap", gap: "4px 16px" },
  hint: { color: tokens.colorNeutralForeground3, fontSize: tokens.fontSizeBase200 },
  entry: { display: "inline-flex", alignItems: "center", gap: "4px" },
  keys: { fontFamily: tokens.fontFamilyMonospace, fontSize: tokens.fontSizeBase200, wordBreak: "break-all" },
});

/** Ticked ids are reported through onChange whenever they change, the stored choice first.
 * Loaded again each time the screen is shown: files may have been added meanwhile. */
export function RuleEntries({ active, disabled, onChange }: { active: boolean; disabled: boolean; onChange: (ids: string[]) => void }) {
  const s = useStyles();
  const [entries, setEntries] = useState<RuleEntry[]>([]);
  const [error, setError] = useState<string | null>(null);
  const [registryOf, setRegistryOf] = useState<RuleEntry | null>(null);
  const [registryOutcome, setRegistryOutcome] = useState<{ name: string; result: RegCleanResult } | null>(null);
  const [reload, setReload] = useState(0);
  // Read once at load: the latest callback, without reloading the entries when it changes.
  const report = useRef(onChange);
  useEffect(() => {
    report.current = onChange;
  });

  useEffect(() => {
    if (!active) return;
    let live = true;
    call("rules", "GetRuleEntries")
      .then((list) => {
        if (!live) return;
        const usable = (list ?? []).filter((e) => e.available && e.detected);
        setEntries(usable);
        report.current(usable.filter((e) => e.enabled).map((e) => e.id));
      })
      .catch((e) => live && setError(errorText(e)));
    return () => {
      live = false;
    };
  }, [active, reload]);

  if (entries.length === 0 && !error) return null;
  // The box follows the click at once; a choice the program could not keep is put back.
  const toggle = async (id: string, on: boolean) => {
    setError(null);
    const set = (value: boolean) => {
      const next = entries.map((e) => (e.id === id ? { ...e, enabled: value } : e));
      setEntries(next);
      report.current(next.filter((e) => e.enabled).map((e) => e.id));
    };
    set(on);
    try {
      await call("rules", "SetRuleEnabled", id, on);
    } catch (e) {
      set(!on);
      setError(errorText(e));
    }
  };
  const groups = new Map<string, RuleEntry[]>();
  for (const e of entries) groups.set(e.group, [...(groups.get(e.group) ?? []), e]);
  return (
    <fieldset style={{ border: "none", margin: 0, padding: 0, gridColumn: "1 / -1" }} aria-label="社区规则">
      <legend style={{ padding: 0, marginBottom: 4 }}>社区规则（本机检测到的程序）</legend>
      <div className={s.groups}>
        {[...groups.entries()].map(([group, list]) => (
          <div key={group} className={s.group}>
            <span className={s.groupName}>{group}</span>
            <div className={s.entries}>
              {list.map((e) => (
                <span key={e.id} className={s.entry}>
                  <Checkbox
                    checked={e.enabled}
                    disabled={disabled}
                    onChange={(_, d) => void toggle(e.id, !!d.checked)}
                    label={
                      <span title={[e.warning, ...(e.folders ?? [])].filter(Boolean).join("\n")}>
                        {e.name}
                        {e.warning && <span className={s.hint}>（{e.warning}）</span>}
                      </span>
                    }
                  />
                  {(e.registryKeys?.length ?? 0) > 0 && (
                    <Button
                      size="small"
                      appearance="subtle"
                      disabled={disabled}
                      aria-label={`${e.name} 的注册表项`}
                      onClick={() => setRegistryOf(e)}
                    >
                      注册表项（{e.registryKeys!.length}）
                    </Button>
                  )}
                </span>
              ))}
            </div>
          </div>
        ))}
      </div>
      <ErrorNote title="社区规则" text={error} />
      {registryOutcome && <RegistryOutcome name={registryOutcome.name} result={registryOutcome.result} />}
      {registryOf && (
        <RegistryDialog
          entry={registryOf}
          onClose={(result) => {
            setRegistryOf(null);
            if (result) {
              setRegistryOutcome({ name: registryOf.name, result });
              setReload((n) => n + 1);
            }
          }}
        />
      )}
    </fieldset>
  );
}

/** Lists exactly the keys that will go and removes them after their backup, on confirmation. */
function RegistryDialog({ entry, onClose }: { entry: RuleEntry; onClose: (result: RegCleanResult | null) => void }) {
  const s = useStyles();
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const keys = entry.registryKeys ?? [];
  const clean = async () => {
    setBusy(true);
    setError(null);
    try {
      onClose(await call("rules", "CleanRuleRegistry", entry.id, keys));
    } catch (e) {
      setError(errorText(e));
      setBusy(false);
    }
  };
  return (
    <Dialog open onOpenChange={(_, d) => !d.open && !busy && onClose(null)}>
      <DialogSurface aria-label="删除规则的注册表项">
        <DialogBody>
          <DialogTitle>删除“{entry.name}”的注册表项？</DialogTitle>
          <DialogContent>
            <p>
              将删除以下 {keys.length} 项（“项|值名”为单个值，否则为整个键及其下的一切）。删除前先把它们所在的键备份到 {BACKUP_FOLDER}
              ，未能备份的不会删除。
            </p>
            <ul className={s.keys} aria-label="将删除的注册表项">
              {keys.map((k) => (
                <li key={k}>{k}</li>
              ))}
            </ul>
            {busy && <Spinner size="small" label="正在备份并删除…" />}
            <ErrorNote title="删除失败" text={error} />
          </DialogContent>
          <DialogActions>
            <Button appearance="secondary" disabled={busy} onClick={() => onClose(null)}>
              取消
            </Button>
            <Button appearance="primary" disabled={busy} onClick={() => void clean()}>
              备份并删除
            </Button>
          </DialogActions>
        </DialogBody>
      </DialogSurface>
    </Dialog>
  );
}

function RegistryOutcome({ name, result }: { name: string; result: RegCleanResult }) {
  const failed = result.issuesSkipped > 0 || result.errors.length > 0;
  return (
    <MessageBar intent={failed ? "warning" : "success"} data-testid="rule-registry-result">
      <MessageBarBody>
        <MessageBarTitle>
          {name}：已删除 {result.issuesRemoved} 项{result.issuesSkipped > 0 ? `，${result.issuesSkipped} 项未删除` : ""}
        </MessageBarTitle>
        {result.backupPath && <div>备份文件：{result.backupPath}</div>}
        {result.errors.map((e, i) => (
          <div key={i}>{e}</div>
        ))}
      </MessageBarBody>
    </MessageBar>
  );
}
