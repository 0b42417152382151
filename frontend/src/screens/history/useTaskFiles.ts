// The files of the task last opened; an earlier, slower answer is dropped.
import { useRef, useState } from "react";
import { call, errorText } from "../../lib/bridge";
import type { CleanedFileRecord, CleanupTask } from "../../lib/types";

export interface TaskFiles {
  task: CleanupTask | null;
  /** null while they are read. */
  files: CleanedFileRecord[] | null;
  error: string | null;
  open: (task: CleanupTask) => Promise<void>;
  close: () => void;
}

export function useTaskFiles(): TaskFiles {
  const [task, setTask] = useState<CleanupTask | null>(null);
  const [files, setFiles] = useState<CleanedFileRecord[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const wanted = useRef("");

  const open = async (t: CleanupTask) => {
    wanted.current = t.id;
    setTask(t);
    setFiles(null);
    setError(null);
    try {
      const list = (await call("storage", "GetTaskFiles", t.id)) ?? [];
      if (wanted.current === t.id) setFiles(list);
    } catch (e) {
      if (wanted.current === t.id) setError(errorText(e));
    }
  };

  return { task, files, error, open, close: () => setTask(null) };
}
