// Past cleanups, newest first, with their files; the all-time, today and monthly figures.
import { Button } from "@fluentui/react-components";
import { useEffect, useRef, useState } from "react";
import { call, errorText } from "../lib/bridge";
import { ErrorNote, Icon, Screen, Section } from "../components";
import { MonthChart } from "./MonthChart";
import { ConfirmDelete, type DeleteAsk } from "./history/ConfirmDelete";
import { HistoryStats } from "./history/HistoryStats";
import { TaskFilesPanel } from "./history/TaskFilesPanel";
import { TaskTable } from "./history/TaskTable";
import { useHistory } from "./history/useHistory";
import { useTaskFiles } from "./history/useTaskFiles";

export function HistoryScreen({ active, version }: { active: boolean; version: number }) {
  const history = useHistory(active, version);
  const opened = useTaskFiles();
  const [ask, setAsk] = useState<DeleteAsk | null>(null);
  const [actionError, setActionError] = useState<string | null>(null);
  const filesPanel = useRef<HTMLDivElement>(null);

  useEffect(() => {
    if (opened.files || opened.error) filesPanel.current?.scrollIntoView({ block: "start" });
  }, [opened.files, opened.error]);

  const act = async (what: () => Promise<unknown>) => {
    setActionError(null);
    try {
      await what();
    } catch (e) {
      setActionError(errorText(e));
    }
  };

  const remove = async () => {
    const what = ask;
    setAsk(null);
    if (!what) return;
    await act(async () => {
      if (what.kind === "one") {
        await call("storage", "DeleteTask", what.task.id);
        if (opened.task?.id === what.task.id) opened.close();
      } else {
        await call("storage", "ClearAllTasks");
        opened.close();
      }
      await history.reload();
    });
  };

  return (
    <Screen
      title="清理历史"
      actions={
        <>
          <Button icon={<Icon name="fa-solid fa-folder-open" />} onClick={() => act(() => call("storage", "OpenDataFolder"))}>
            打开数据文件夹
          </Button>
          <Button icon={<Icon name="fa-solid fa-trash-can" />} onClick={() => act(() => call("cleaner", "OpenRecycleBin"))}>
            打开回收站
          </Button>
        </>
      }
    >
      <ErrorNote title="操作失败" text={actionError} />
      <ErrorNote title="读取统计失败" text={history.statsError} />
      <HistoryStats totals={history.totals} />

      <Section title="每月释放空间（最近 12 个月）" label="每月释放空间">
        <MonthChart months={history.months} />
      </Section>

      <TaskTable
        history={history}
        openTaskId={opened.task?.id}
        onShowFiles={(t) => void opened.open(t)}
        onDelete={(t) => setAsk({ kind: "one", task: t })}
        onClearAll={() => setAsk({ kind: "all" })}
      />

      <div ref={filesPanel}>
        {opened.task && <TaskFilesPanel task={opened.task} files={opened.files} error={opened.error} onClose={opened.close} />}
      </div>

      <ConfirmDelete ask={ask} count={history.totals?.count ?? 0} onCancel={() => setAsk(null)} onConfirm={() => void remove()} />
    </Screen>
  );
}
