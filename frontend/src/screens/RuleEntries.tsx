// The community rule entries detected on this machine, grouped, for the scan form: a ticked
// entry is scanned as a category of its own. The choice is kept by the program.
import { Checkbox, makeStyles, tokens } from "@fluentui/react-components";
import { useEffect, useRef, useState } from "react";
import { call, errorText } from "../lib/bridge";
import type { RuleEntry } from "../lib/types";
import { ErrorNote } from "../components";

const useStyles = makeStyles({
  groups: { display: "flex", flexDirection: "column", gap: "8px" },
  group: { display: "flex", flexDirection: "column", gap: "2px" },
  groupName: { fontWeight: tokens.fontWeightSemibold },
  entries: { display: "flex", flexWrap: "wrap", gap: "4px 16px" },
  hint: { color: tokens.colorNeutralForeground3, fontSize: tokens.fontSizeBase200 },
});

/** Ticked ids are reported through onChange whenever they change, the stored choice first.
 * Loaded again each time the screen is shown: files may have been added meanwhile. */
export function RuleEntries({ active, disabled, onChange }: { active: boolean; disabled: boolean; onChange: (ids: string[]) => void }) {
  const s = useStyles();
  const [entries, setEntries] = useState<RuleEntry[]>([]);
  const [error, setError] = useState<string | null>(null);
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
  }, [active]);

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
                <Checkbox
                  key={e.id}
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
              ))}
            </div>
          </div>
        ))}
      </div>
      <ErrorNote title="社区规则" text={error} />
    </fieldset>
  );
}
