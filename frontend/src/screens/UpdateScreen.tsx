// Self-update: the address of the update description (kept as a setting), the check with the
// offered version and its changelog, the download with its progress, and the hand-over to the
// update script after a confirmation that says what will happen.
import {
  Button,
  Dialog,
  DialogActions,
  DialogBody,
  DialogContent,
  DialogSurface,
  DialogTitle,
  Field,
  Input,
  MessageBar,
  MessageBarBody,
  ProgressBar,
  makeStyles,
  tokens,
} from "@fluentui/react-components";
import { useEffect, useState } from "react";
import { BACKEND_TEXT, isBackendText } from "../lib/api";
import { call, errorText } from "../lib/bridge";
import { formatBytes } from "../lib/format";
import { useRepeater } from "../lib/repeater";
import type { DownloadProgress, UpdateInfo } from "../lib/types";
import { isNewerRelease, parseVersion, UPDATE_URL_KEY } from "../lib/update";
import { ErrorNote, Screen, Section } from "../components";

const POLL_MS = 250;

const useStyles = makeStyles({
  row: { display: "flex", gap: "8px", alignItems: "end", flexWrap: "wrap" },
  grow: { flexGrow: 1, minWidth: "280px" },
  changelog: {
    whiteSpace: "pre-wrap",
    margin: 0,
    padding: "12px",
    borderRadius: tokens.borderRadiusMedium,
    backgroundColor: tokens.colorNeutralBackground3,
    fontFamily: tokens.fontFamilyBase,
  },
  facts: { display: "grid", gridTemplateColumns: "max-content 1fr", gap: "4px 16px", margin: 0 },
  path: { wordBreak: "break-all", fontFamily: tokens.fontFamilyMonospace },
});

export function UpdateScreen({ active }: { active: boolean }) {
  const s = useStyles();
  const [version, setVersion] = useState<string | null>(null);
  const [packaged, setPackaged] = useState(false);
  const [url, setUrl] = useState("");
  const [loaded, setLoaded] = useState(false);
  const [checking, setChecking] = useState(false);
  const [info, setInfo] = useState<UpdateInfo | null>(null);
  const [progress, setProgress] = useState<DownloadProgress | null>(null);
  const [downloading, setDownloading] = useState(false);
  const [downloaded, setDownloaded] = useState<string | null>(null);
  const [confirm, setConfirm] = useState(false);
  const [installing, setInstalling] = useState(false);
  const [handedOver, setHandedOver] = useState(false);
  const [error, setError] = useState<string | null>(null);
  // The download's progress while it runs; the last reading follows its answer.
  const poller = useRepeater(async () => {
    try {
      const p = await call("updater", "GetDownloadProgress");
      if (p.running) setProgress(p);
    } catch {
      // The download's own answer tells what went wrong.
    }
  }, POLL_MS);

  useEffect(() => {
    if (!active || loaded) return;
    setLoaded(true);
    Promise.all([
      call("updater", "GetVersion"),
      call("updater", "IsPackaged"),
      call("storage", "GetSetting", UPDATE_URL_KEY).catch((e) => {
        if (isBackendText(e, BACKEND_TEXT.noRows)) return "";
        throw e;
      }),
    ])
      .then(([v, p, u]) => {
        setVersion(v);
        setPackaged(p);
        setUrl(u);
      })
      .catch((e) => setError(errorText(e)));
  }, [active, loaded]);

  const check = async () => {
    setChecking(true);
    setError(null);
    setInfo(null);
    setDownloaded(null);
    setProgress(null);
    setHandedOver(false);
    try {
      const address = url.trim();
      // The address is kept for the next check.
      await call("storage", "SetSetting", UPDATE_URL_KEY, address);
      setInfo(await call("updater", "CheckForUpdate", address));
    } catch (e) {
      setError(errorText(e));
    } finally {
      setChecking(false);
    }
  };

  const download = async () => {
    if (!info) return;
    setDownloading(true);
    setError(null);
    setDownloaded(null);
    setProgress({ receivedBytes: 0, totalBytes: info.size > 0 ? info.size : 0, running: true });
    poller.start();
    try {
      const path = await call("updater", "DownloadUpdate", info.url);
      // A reading still under way must not move the bar back after the last one.
      await poller.stop();
      setProgress(await call("updater", "GetDownloadProgress"));
      setDownloaded(path);
    } catch (e) {
      await poller.stop();
      setError(errorText(e));
      setProgress(null);
    } finally {
      setDownloading(false);
    }
  };

  const install = async () => {
    if (!downloaded) return;
    setConfirm(false);
    setInstalling(true);
    setError(null);
    try {
      await call("updater", "ApplyUpdate", downloaded);
      setHandedOver(true);
    } catch (e) {
      setError(errorText(e));
    } finally {
      setInstalling(false);
    }
  };

  const newer = info && version ? isNewerRelease(info.version, version) : false;
  const readable = info ? parseVersion(info.version) !== null : false;
  const fraction = progress && progress.totalBytes > 0 ? Math.min(1, progress.receivedBytes / progress.totalBytes) : undefined;

  return (
    <Screen title="软件更新" narrow>
      <Section title="当前版本" label="当前版本">
        <p data-testid="update-version">Kelvaro {version ?? "…"}</p>
        {packaged && (
          <MessageBar intent="info">
            <MessageBarBody>此版本来自 Microsoft Store，由应用商店负责更新。</MessageBarBody>
          </MessageBar>
        )}
      </Section>

      <Section title="检查更新" label="检查更新">
        <form
          className={s.row}
          onSubmit={(e) => {
            e.preventDefault();
            void check();
          }}
        >
          <Field className={s.grow} label="更新描述地址" hint="返回更新描述（JSON）的网址；保存在设置中，下次检查时沿用。">
            <Input value={url} type="url" onChange={(_, d) => setUrl(d.value)} placeholder="https://" />
          </Field>
          <Button appearance="primary" type="submit" disabled={checking || downloading || !url.trim()}>
            {checking ? "正在检查…" : "检查更新"}
          </Button>
        </form>
      </Section>

      <ErrorNote title="更新失败" text={error} />

      {info && (
        <Section title={`版本 ${info.version || "（未知）"}`} label="可用更新">
          <MessageBar intent={newer ? "success" : "info"} role="status">
            <MessageBarBody data-testid="update-verdict">
              {packaged
                ? "应用商店版本请通过 Microsoft Store 更新。"
                : newer
                  ? `有新版本 ${info.version} 可用。`
                  : readable
                    ? "已是最新版本。"
                    : `无法识别版本号“${info.version}”，不提供此更新。`}
            </MessageBarBody>
          </MessageBar>
          <dl className={s.facts}>
            <dt>下载大小</dt>
            <dd data-testid="update-size">{info.size > 0 ? formatBytes(info.size) : "未知"}</dd>
          </dl>
          {info.changelog && (
            <Field label="更新内容">
              <pre className={s.changelog} data-testid="update-changelog">
                {info.changelog}
              </pre>
            </Field>
          )}
          {!packaged && info.url && (
            <div className={s.row}>
              <Button appearance="primary" disabled={!newer || downloading || installing} onClick={() => void download()}>
                {downloading ? "正在下载…" : "下载更新"}
              </Button>
              <Button appearance="primary" disabled={!downloaded || downloading || installing} onClick={() => setConfirm(true)}>
                安装并重启
              </Button>
            </div>
          )}
          {progress && (
            <Field
              label="下载进度"
              validationState="none"
              validationMessage={
                <span data-testid="update-progress">
                  {fraction !== undefined
                    ? `${formatBytes(progress.receivedBytes)} / ${formatBytes(progress.totalBytes)}`
                    : `已下载 ${formatBytes(progress.receivedBytes)}`}
                </span>
              }
            >
              <ProgressBar value={downloaded ? 1 : fraction} max={1} aria-label="下载进度" />
            </Field>
          )}
          {downloaded && (
            <p data-testid="update-downloaded">
              下载完成：<span className={s.path}>{downloaded}</span>
            </p>
          )}
          {handedOver && (
            <MessageBar intent="success" role="status">
              <MessageBarBody data-testid="update-handed-over">
                更新程序已启动。请关闭 Kelvaro，更新程序会替换旧版本并重新启动它。
              </MessageBarBody>
            </MessageBar>
          )}
        </Section>
      )}

      <Dialog open={confirm} onOpenChange={(_, d) => !d.open && setConfirm(false)}>
        <DialogSurface aria-label="确认安装更新">
          <DialogBody>
            <DialogTitle>安装更新？</DialogTitle>
            <DialogContent>
              <p data-testid="update-confirm-text">
                先验证下载文件的数字签名，只有本程序发布者签名的文件才会安装。验证通过后，关闭 Kelvaro
                时更新程序会把旧版本移到一旁并换上新版本，然后重新启动；替换失败时旧版本会放回原处。
              </p>
            </DialogContent>
            <DialogActions>
              <Button appearance="secondary" onClick={() => setConfirm(false)}>
                取消
              </Button>
              <Button appearance="primary" onClick={() => void install()}>
                安装
              </Button>
            </DialogActions>
          </DialogBody>
        </DialogSurface>
      </Dialog>
    </Screen>
  );
}
