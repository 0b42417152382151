// "每周自动清理": a task of the system's scheduler that cleans the chosen categories once a week,
// only while the machine is idle and on mains power; the last scheduled run and its result.
import {
  Button,
  Checkbox,
  Field,
  MessageBar,
  MessageBarBody,
  Radio,
  RadioGroup,
  Select,
  Spinner,
  Switch,
  makeStyles,
} from "@fluentui/react-components";
import { useEffect, useState } from "react";
import { call, errorText } from "../lib/bridge";
import { SCANNABLE } from "../lib/categories";
import type { WeeklyCleanup, WeeklyCleanupState } from "../lib/types";
import { DAYS, hourText, lastRunText, scheduleText } from "../lib/weekly";
import { ErrorNote, Section } from "../components";

const useStyles = makeStyles({
  form: { display: "flex", flexDirection: "column", gap: "16px" },
  row: { display: "flex", gap: "16px", flexWrap: "wrap" },
  cats: { display: "flex", gap: "4px", flexWrap: "wrap" },
  actions: { display: "flex", gap: "8px", alignItems: "center" },
});

export function WeeklyCleanupSection() {
  const s = useStyles();
  const [state, setState] = useState<WeeklyCleanupState | null>(null);
  const [draft, setDraft] = useState<WeeklyCleanup | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [saving, setSaving] = useState(false);
  const [saved, setSaved] = useState(false);

  useEffect(() => {
    call("storage", "GetWeeklyCleanup")
      .then((st) => {
        setState(st);
        setDraft(st.settings);
      })
      .catch((e) => setError(errorText(e)));
  }, []);

  const save = async () => {
    if (!draft) return;
    setSaving(true);
    setSaved(false);
    setError(null);
    try {
      const st = await call("storage", "SetWeeklyCleanup", draft);
      setState(st);
      setDraft(st.settings);
      setSaved(true);
    } catch (e) {
      setError(errorText(e));
    } finally {
      setSaving(false);
    }
  };

  const toggleCategory = (id: string, on: boolean) => {
    if (!draft) return;
    const cats = on ? [...draft.categories, id] : draft.categories.filter((c) => c !== id);
    setDraft({ ...draft, categories: SCANNABLE.map((c) => c.id).filter((c) => cats.includes(c)) });
  };

  return (
    <Section title="每周自动清理" label="每周自动清理">
      {!state || !draft ? (
        error ? (
          <ErrorNote title="读取失败" text={error} />
        ) : (
          <Spinner size="small" />
        )
      ) : (
        <form
          className={s.form}
          onSubmit={(e) => {
            e.preventDefault();
            void save();
          }}
        >
          {!state.offered && (
            <MessageBar intent="info">
              <MessageBarBody>{state.note}</MessageBarBody>
            </MessageBar>
          )}
          <Switch
            label={`每周自动清理（${scheduleText(state.settings)}）`}
            checked={draft.enabled}
            disabled={!state.offered}
            onChange={(_, d) => setDraft({ ...draft, enabled: d.checked })}
          />
          <div className={s.row}>
            <Field label="星期">
              <Select
                aria-label="星期"
                value={String(draft.day)}
                disabled={!state.offered}
                onChange={(_, d) => setDraft({ ...draft, day: Number(d.value) })}
              >
                {DAYS.map((name, i) => (
                  <option key={name} value={i}>
                    {name}
                  </option>
                ))}
              </Select>
            </Field>
            <Field label="时间">
              <Select
                aria-label="时间"
                value={String(draft.hour)}
                disabled={!state.offered}
                onChange={(_, d) => setDraft({ ...draft, hour: Number(d.value) })}
              >
                {Array.from({ length: 24 }, (_, h) => (
                  <option key={h} value={h}>
                    {hourText(h)}
                  </option>
                ))}
              </Select>
            </Field>
          </div>
          <Field label="清理分类" hint="只在电脑空闲且接通电源时运行。">
            <div className={s.cats}>
              {SCANNABLE.map((c) => (
                <Checkbox
                  key={c.id}
                  label={c.name}
                  checked={draft.categories.includes(c.id)}
                  disabled={!state.offered}
                  onChange={(_, d) => toggleCategory(c.id, d.checked === true)}
                />
              ))}
            </div>
          </Field>
          <Field label="删除方式">
            <RadioGroup
              value={draft.useRecycleBin ? "recycle" : "permanent"}
              disabled={!state.offered}
              onChange={(_, d) => setDraft({ ...draft, useRecycleBin: d.value !== "permanent" })}
            >
              <Radio value="recycle" label="自动清理移到回收站" />
              <Radio value="permanent" label="自动清理永久删除" />
            </RadioGroup>
          </Field>
          <p data-testid="weekly-last-run">上次自动清理：{lastRunText(state.lastRun)}</p>
          <div className={s.actions}>
            <Button appearance="primary" type="submit" disabled={saving || !state.offered}>
              保存自动清理
            </Button>
            {saving && <Spinner size="tiny" />}
          </div>
          <ErrorNote title="保存失败" text={error} />
          {saved && (
            <MessageBar intent="success" role="status">
              <MessageBarBody>{draft.enabled ? "已注册每周自动清理。" : "已关闭每周自动清理。"}</MessageBarBody>
            </MessageBar>
          )}
        </form>
      )}
    </Section>
  );
}
