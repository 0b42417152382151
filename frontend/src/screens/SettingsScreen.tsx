// A few preferences, kept by the program.
import { Button, Field, Input, MessageBar, MessageBarBody, Radio, RadioGroup, SpinButton, makeStyles } from "@fluentui/react-components";
import { useEffect, useState } from "react";
import { errorText } from "../lib/bridge";
import { saveSettings, type PageSettings } from "../settings";
import { ErrorNote, Screen, Section } from "../components";
import { WeeklyCleanupSection } from "./WeeklyCleanupSection";
import { RuleFilesSection } from "./RuleFiles";

const useStyles = makeStyles({
  form: { display: "flex", flexDirection: "column", gap: "16px" },
  actions: { display: "flex", gap: "8px" },
});

export function SettingsScreen({ settings, onSaved }: { settings: PageSettings; onSaved: (s: PageSettings) => void }) {
  const s = useStyles();
  const [draft, setDraft] = useState(settings);
  const [saved, setSaved] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [saving, setSaving] = useState(false);
  useEffect(() => setDraft(settings), [settings]);

  const save = async () => {
    setSaving(true);
    setSaved(false);
    setError(null);
    try {
      await saveSettings(draft);
      onSaved(draft);
      setSaved(true);
    } catch (e) {
      setError(errorText(e));
    } finally {
      setSaving(false);
    }
  };

  return (
    <Screen title="设置" narrow>
      <Section title="清理与扫描" label="清理与扫描">
        <form
          className={s.form}
          onSubmit={(e) => {
            e.preventDefault();
            void save();
          }}
        >
          <Field label="默认删除方式" hint="清理时突出显示的按钮；每次清理前仍会确认。">
            <RadioGroup
              value={draft.deleteMode}
              onChange={(_, d) => setDraft({ ...draft, deleteMode: d.value === "permanent" ? "permanent" : "recycle" })}
            >
              <Radio value="recycle" label="移到回收站（可以还原）" />
              <Radio value="permanent" label="永久删除（无法恢复）" />
            </RadioGroup>
          </Field>
          <Field label="默认扫描位置" hint="多个位置用逗号分隔，例如 C:, D:">
            <Input value={draft.drives} onChange={(_, d) => setDraft({ ...draft, drives: d.value })} />
          </Field>
          <Field label="默认最小文件大小（KB）">
            <SpinButton
              value={draft.minSizeKB}
              min={0}
              step={64}
              onChange={(_, d) => {
                const v = d.value ?? Number(d.displayValue);
                if (Number.isFinite(v)) setDraft({ ...draft, minSizeKB: Math.max(0, Math.floor(v as number)) });
              }}
            />
          </Field>
          <div className={s.actions}>
            <Button appearance="primary" type="submit" disabled={saving}>
              保存设置
            </Button>
          </div>
          <ErrorNote title="保存失败" text={error} />
          {saved && (
            <MessageBar intent="success" role="status">
              <MessageBarBody>设置已保存。</MessageBarBody>
            </MessageBar>
          )}
        </form>
      </Section>
      <WeeklyCleanupSection />
      <RuleFilesSection />
    </Screen>
  );
}
