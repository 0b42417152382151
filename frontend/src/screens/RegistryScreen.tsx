// The registry cleaner: lists stale entries of the four registry lists grouped by list, lets the
// user choose, asks before removing, and says what was removed and where the backup went.
import {
  Badge,
  Button,
  Checkbox,
  Dialog,
  DialogActions,
  DialogBody,
  DialogContent,
  DialogSurface,
  DialogTitle,
  MessageBar,
  MessageBarBody,
  MessageBarTitle,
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
import { useCallback, useEffect, useRef, useState } from "react";
import { call, errorText } from "../lib/bridge";
import { formatBytes, formatCount } from "../lib/format";
import { chosenCount, groupIssues, severityOf, type RegGroup } from "../lib/registry";
import type { RegCleanResult, RegIssue } from "../lib/types";
import { ErrorNote, Icon, Screen, Section } from "../components";

const BACKUP_FOLDER = "%LOCALAPPDATA%\\Kelvaro\\backups\\registry";

const useStyles = makeStyles({
  toolbar: { display: "flex", flexWrap: "wrap", gap: "8px", alignItems: "center" },
  grow: { flexGrow: 1 },
  picked: { fontWeight: tokens.fontWeightSemibold },
  path: { color: tokens.colorNeutralForeground3, fontSize: tokens.fontSizeBase200, wordBreak: "break-all" },
  table: { tableLayout: "fixed", width: "100%" },
  colCheck: { width: "44px" },
  colSeverity: { width: "84px" },
  colSize: { width: "84px" },
  ellipsis: { overflow: "hidden", textOverflow: "ellipsis", whiteSpace: "nowrap" },
  list: { margin: 0, paddingLeft: "20px", wordBreak: "break-all" },
  mono: { fontFamily: tokens.fontFamilyMonospace, wordBreak: "break-all" },
});

type Outcome = { result: RegCleanResult; backup: boolean };

export function RegistryScreen({ active }: { active: boolean }) {
  const s = useStyles();
  const [issues, setIssues] = useState<RegIssue[] | null>(null);
  const [scanning, setScanning] = useState(false);
  const [scanError, setScanError] = useState<string | null>(null);
  const [chosen, setChosen] = useState<ReadonlySet<string>>(new Set());
  const [backup, setBackup] = useState(true);
  const [confirm, setConfirm] = useState(false);
  const [cleaning, setCleaning] = useState(false);
  const [cleanError, setCleanError] = useState<string | null>(null);
  const [outcome, setOutcome] = useState<Outcome | null>(null);
  const scanned = useRef(false);

  const scan = useCallback(async () => {
    setScanning(true);
    setScanError(null);
    try {
      const list = await call("registry", "Scan");
      setIssues(list ?? []);
      // Only ids that are still listed stay chosen.
      setChosen((old) => new Set([...old].filter((id) => (list ?? []).some((i) => i.id === id))));
    } catch (e) {
      setScanError(errorText(e));
    } finally {
      setScanning(false);
    }
  }, []);

  // The first visit scans; later visits keep what is shown until the user scans again.
  useEffect(() => {
    if (active && !scanned.current) {
      scanned.current = true;
      void scan();
    }
  }, [active, scan]);

  const count = chosenCount(issues, chosen);
  const groups = groupIssues(issues);

  const toggle = (ids: string[], on: boolean) =>
    setChosen((old) => {
      const next = new Set(old);
      for (const id of ids) {
        if (on) next.add(id);
        else next.delete(id);
      }
      return next;
    });

  const clean = async () => {
    setConfirm(false);
    setCleaning(true);
    setCleanError(null);
    setOutcome(null);
    const withBackup = backup;
    try {
      const result = await call("registry", "CleanIssues", [...chosen], withBackup);
      setOutcome({ result, backup: withBackup });
      setChosen(new Set());
      await scan();
    } catch (e) {
      setCleanError(errorText(e));
    } finally {
      setCleaning(false);
    }
  };

  return (
    <Screen title="注册表清理" subtitle="查找最近文档、“运行”历史、程序名称缓存和共享 DLL 计数中的过时条目，选出后先备份再删除。">
      <Section
        title="注册表问题"
        label="注册表问题"
        actions={
          <Button
            icon={scanning ? <Spinner size="tiny" /> : <Icon name="fa-solid fa-rotate" />}
            onClick={() => void scan()}
            disabled={scanning || cleaning}
          >
            重新扫描
          </Button>
        }
      >
        <ErrorNote title="扫描注册表失败" text={scanError} />
        {issues === null && scanning && <Spinner label="正在扫描注册表…" />}
        {issues !== null && issues.length === 0 && !scanError && (
          <MessageBar intent="success" data-testid="registry-empty">
            <MessageBarBody>
              <MessageBarTitle>没有发现注册表问题</MessageBarTitle>
              这四个注册表列表中没有需要清理的条目。
            </MessageBarBody>
          </MessageBar>
        )}
        {issues !== null && issues.length > 0 && (
          <div className={s.toolbar} role="toolbar" aria-label="选择与删除">
            <Button
              onClick={() =>
                toggle(
                  issues.map((i) => i.id),
                  true,
                )
              }
              disabled={count === issues.length}
            >
              全部选择
            </Button>
            <Button onClick={() => setChosen(new Set())} disabled={count === 0}>
              清除选择
            </Button>
            <span className={s.grow} />
            <Checkbox checked={backup} onChange={(_, d) => setBackup(!!d.checked)} label="删除前备份（推荐）" />
            <span className={`${s.picked} num`} aria-live="polite" data-testid="registry-picked">
              已选 {formatCount(count)} 项
            </span>
            <Button
              appearance="primary"
              icon={<Icon name="fa-solid fa-eraser" />}
              disabled={count === 0 || cleaning || scanning}
              onClick={() => setConfirm(true)}
            >
              删除所选
            </Button>
          </div>
        )}
        <div aria-live="polite">
          <ErrorNote title="删除失败" text={cleanError} />
          {cleaning && <Spinner label="正在备份并删除…" />}
          {outcome && <CleanOutcome outcome={outcome} />}
        </div>
      </Section>

      {groups.map((g) => (
        <IssueGroup key={g.id} group={g} chosen={chosen} onToggle={toggle} />
      ))}

      <Dialog open={confirm} onOpenChange={(_, d) => !d.open && setConfirm(false)}>
        <DialogSurface aria-label="确认删除">
          <DialogBody>
            <DialogTitle>删除注册表项？</DialogTitle>
            <DialogContent>
              <p data-testid="registry-confirm-text">
                {backup
                  ? `将删除 ${formatCount(count)} 个注册表值。删除前先把它们所在的键备份到 ${BACKUP_FOLDER}，未能备份的值不会删除。`
                  : `将删除 ${formatCount(count)} 个注册表值，不做备份，删除后无法恢复。`}
              </p>
            </DialogContent>
            <DialogActions>
              <Button appearance="secondary" onClick={() => setConfirm(false)}>
                取消
              </Button>
              <Button appearance="primary" onClick={() => void clean()}>
                删除
              </Button>
            </DialogActions>
          </DialogBody>
        </DialogSurface>
      </Dialog>
    </Screen>
  );
}

function CleanOutcome({ outcome }: { outcome: Outcome }) {
  const s = useStyles();
  const r = outcome.result;
  const failed = r.issuesSkipped > 0 || r.errors.length > 0;
  return (
    <MessageBar intent={failed ? "warning" : "success"} data-testid="registry-result">
      <MessageBarBody>
        <MessageBarTitle>
          已删除 {formatCount(r.issuesRemoved)} 项{r.issuesSkipped > 0 ? `，跳过 ${formatCount(r.issuesSkipped)} 项` : ""}
        </MessageBarTitle>
        {r.backupPath ? (
          <div data-testid="registry-backup">
            备份已保存到 <span className={s.mono}>{r.backupPath}</span>
          </div>
        ) : (
          outcome.backup && r.issuesRemoved + r.issuesSkipped > 0 && <div data-testid="registry-backup">没有写入备份。</div>
        )}
        {r.errors.length > 0 && (
          <ul className={s.list} data-testid="registry-errors">
            {r.errors.map((e, i) => (
              <li key={i}>{e}</li>
            ))}
          </ul>
        )}
      </MessageBarBody>
    </MessageBar>
  );
}

function IssueGroup({
  group,
  chosen,
  onToggle,
}: {
  group: RegGroup;
  chosen: ReadonlySet<string>;
  onToggle: (ids: string[], on: boolean) => void;
}) {
  const s = useStyles();
  const ids = group.issues.map((i) => i.id);
  const picked = group.issues.filter((i) => chosen.has(i.id)).length;
  const state = picked === 0 ? false : picked === group.issues.length ? true : "mixed";
  return (
    <Section title={`${group.title}（${formatCount(group.issues.length)} 项）`} label={group.title}>
      <div className={s.path} data-testid="registry-group-path">
        {group.path}
      </div>
      <Table className={s.table} size="small" aria-label={group.title} data-group={group.id}>
        <TableHeader>
          <TableRow>
            <TableHeaderCell className={s.colCheck}>
              <Checkbox aria-label={`选择全部：${group.title}`} checked={state} onChange={() => onToggle(ids, state !== true)} />
            </TableHeaderCell>
            <TableHeaderCell>名称</TableHeaderCell>
            <TableHeaderCell>内容</TableHeaderCell>
            <TableHeaderCell>问题</TableHeaderCell>
            <TableHeaderCell className={s.colSeverity}>风险</TableHeaderCell>
            <TableHeaderCell className={s.colSize}>大小</TableHeaderCell>
          </TableRow>
        </TableHeader>
        <TableBody>
          {group.issues.map((issue, n) => {
            const sev = severityOf(issue.severity);
            return (
              <TableRow key={`${n}:${issue.id}`} data-id={issue.id}>
                <TableCell>
                  <Checkbox
                    aria-label={`选择 ${issue.key}`}
                    checked={chosen.has(issue.id)}
                    onChange={(_, d) => onToggle([issue.id], !!d.checked)}
                  />
                </TableCell>
                <TableCell className={s.ellipsis} title={issue.key}>
                  {issue.key}
                </TableCell>
                <TableCell className={s.ellipsis} title={issue.value}>
                  {issue.value}
                </TableCell>
                <TableCell className={s.ellipsis} title={issue.issue}>
                  {issue.issue}
                </TableCell>
                <TableCell>
                  <Badge appearance="tint" color={sev.color} size="small" data-severity={issue.severity}>
                    {sev.text}
                  </Badge>
                </TableCell>
                <TableCell className="num">{formatBytes(issue.sizeBytes)}</TableCell>
              </TableRow>
            );
          })}
        </TableBody>
      </Table>
    </Section>
  );
}
