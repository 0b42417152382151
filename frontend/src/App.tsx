import {
  FluentProvider,
  type Theme,
  Spinner,
  Tab,
  TabList,
  makeStyles,
  tokens,
  webDarkTheme,
  webLightTheme,
} from "@fluentui/react-components";
import { useCallback, useEffect, useState } from "react";
import { bridge, errorText, launchToken } from "./lib/bridge";
import { DEFAULT_SETTINGS, loadSettings, type PageSettings } from "./settings";
import { ErrorNote, Icon } from "./components";
import { AnalyzerScreen } from "./screens/AnalyzerScreen";
import { CleanScreen } from "./screens/CleanScreen";
import { DashboardScreen } from "./screens/DashboardScreen";
import { HistoryScreen } from "./screens/HistoryScreen";
import { RegistryScreen } from "./screens/RegistryScreen";
import { SettingsScreen } from "./screens/SettingsScreen";
import { UpdateScreen } from "./screens/UpdateScreen";
import { AccountScreen } from "./screens/AccountScreen";
import { uploadCleanupStats } from "./lib/account";
import type { CleanResult } from "./lib/types";

type Screen = "dashboard" | "clean" | "analyzer" | "history" | "registry" | "account" | "settings" | "update";

// Windows' own UI faces for Chinese first; elsewhere whatever CJK face the system has.
const FONT =
  '"Segoe UI Variable Text", "Segoe UI", "Microsoft YaHei UI", "Microsoft YaHei", "PingFang SC", ' +
  '"Noto Sans CJK SC", "WenQuanYi Micro Hei", sans-serif';
const lightTheme: Theme = { ...webLightTheme, fontFamilyBase: FONT };
const darkTheme: Theme = { ...webDarkTheme, fontFamilyBase: FONT };

const useStyles = makeStyles({
  app: {
    height: "100%",
    display: "grid",
    gridTemplateColumns: "200px minmax(0, 1fr)",
    backgroundColor: tokens.colorNeutralBackground2,
    color: tokens.colorNeutralForeground1,
  },
  nav: {
    display: "flex",
    flexDirection: "column",
    gap: "16px",
    padding: "20px 12px",
    borderRight: `1px solid ${tokens.colorNeutralStroke2}`,
    backgroundColor: tokens.colorNeutralBackground3,
  },
  brand: {
    display: "flex",
    alignItems: "center",
    gap: "10px",
    padding: "0 8px",
    fontSize: tokens.fontSizeBase500,
    fontWeight: tokens.fontWeightSemibold,
    color: tokens.colorBrandForeground1,
  },
  main: { overflowY: "auto", overflowX: "hidden", padding: "24px 28px", minWidth: 0 },
  center: { display: "flex", height: "100%", alignItems: "center", justifyContent: "center", padding: "24px" },
  version: { marginTop: "auto", padding: "0 8px", color: tokens.colorNeutralForeground3, fontSize: tokens.fontSizeBase200 },
});

function useSystemDark(): boolean {
  const query = "(prefers-color-scheme: dark)";
  const [dark, setDark] = useState(() => window.matchMedia?.(query).matches ?? false);
  useEffect(() => {
    const m = window.matchMedia?.(query);
    if (!m) return;
    const on = (e: MediaQueryListEvent) => setDark(e.matches);
    m.addEventListener("change", on);
    return () => m.removeEventListener("change", on);
  }, []);
  return dark;
}

export function App() {
  const s = useStyles();
  const dark = useSystemDark();
  const [connected, setConnected] = useState(false);
  const [connectError, setConnectError] = useState<string | null>(null);
  const [screen, setScreen] = useState<Screen>("dashboard");
  const [settings, setSettings] = useState<PageSettings | null>(null);
  const [settingsError, setSettingsError] = useState<string | null>(null);
  const [historyVersion, setHistoryVersion] = useState(0);
  // The running program's own version: the page files are the same for every build.
  const [version, setVersion] = useState<string | null>(null);

  useEffect(() => {
    const token = launchToken(window.location.hash);
    // The launch token works once; it leaves the address bar as soon as it has been read.
    if (window.location.hash) window.history.replaceState(null, "", window.location.pathname);
    bridge
      .open(token)
      .then(() => setConnected(true))
      .catch((e) => setConnectError(errorText(e)));
  }, []);

  useEffect(() => {
    if (!connected) return;
    bridge
      .call("updater", "GetVersion")
      .then(setVersion)
      .catch(() => setVersion(null));
    loadSettings()
      .then(setSettings)
      .catch((e) => {
        setSettingsError(errorText(e));
        setSettings(DEFAULT_SETTINGS);
      });
  }, [connected]);

  const [statsError, setStatsError] = useState<string | null>(null);
  const cleaned = useCallback((r: CleanResult) => {
    setHistoryVersion((v) => v + 1);
    // The cleanup's counts go to the cloud account when one is logged in.
    setStatsError(null);
    uploadCleanupStats(r.filesCount, r.freedBytes).catch((e) => setStatsError(errorText(e)));
  }, []);

  let body;
  if (connectError) {
    body = (
      <div className={s.center}>
        <ErrorNote title="无法连接到 Kelvaro" text={connectError} />
      </div>
    );
  } else if (!connected || !settings) {
    body = (
      <div className={s.center}>
        <Spinner label="正在连接…" />
      </div>
    );
  } else {
    body = (
      <div className={s.app}>
        <nav className={s.nav} aria-label="主导航">
          <div className={s.brand}>
            <Icon name="fa-solid fa-broom" />
            Kelvaro
          </div>
          <TabList vertical size="large" selectedValue={screen} onTabSelect={(_, d) => setScreen(d.value as Screen)}>
            <Tab value="dashboard" icon={<Icon name="fa-solid fa-gauge" />}>
              系统概览
            </Tab>
            <Tab value="clean" icon={<Icon name="fa-solid fa-magnifying-glass" />}>
              垃圾清理
            </Tab>
            <Tab value="analyzer" icon={<Icon name="fa-solid fa-chart-pie" />}>
              磁盘分析
            </Tab>
            <Tab value="history" icon={<Icon name="fa-solid fa-clock-rotate-left" />}>
              清理历史
            </Tab>
            <Tab value="registry" icon={<Icon name="fa-solid fa-list-check" />}>
              注册表清理
            </Tab>
            <Tab value="account" icon={<Icon name="fa-solid fa-user" />}>
              云账号
            </Tab>
            <Tab value="settings" icon={<Icon name="fa-solid fa-gear" />}>
              设置
            </Tab>
            <Tab value="update" icon={<Icon name="fa-solid fa-cloud-arrow-down" />}>
              软件更新
            </Tab>
          </TabList>
          <div className={s.version}>{version ? `版本 ${version}` : ""}</div>
        </nav>
        <main className={s.main}>
          <ErrorNote title="读取设置失败" text={settingsError} />
          <ErrorNote title="上传清理统计失败" text={statsError} />
          {/* Screens stay mounted so a scan and its results survive a visit to the history. */}
          <div hidden={screen !== "dashboard"}>
            <DashboardScreen active={screen === "dashboard"} onScan={() => setScreen("clean")} onAnalyze={() => setScreen("analyzer")} />
          </div>
          <div hidden={screen !== "clean"}>
            <CleanScreen active={screen === "clean"} settings={settings} onCleaned={cleaned} />
          </div>
          <div hidden={screen !== "analyzer"}>
            <AnalyzerScreen active={screen === "analyzer"} />
          </div>
          <div hidden={screen !== "history"}>
            <HistoryScreen active={screen === "history"} version={historyVersion} />
          </div>
          <div hidden={screen !== "registry"}>
            <RegistryScreen active={screen === "registry"} />
          </div>
          <div hidden={screen !== "account"}>
            <AccountScreen active={screen === "account"} />
          </div>
          <div hidden={screen !== "settings"}>
            <SettingsScreen settings={settings} onSaved={setSettings} />
          </div>
          <div hidden={screen !== "update"}>
            <UpdateScreen active={screen === "update"} />
          </div>
        </main>
      </div>
    );
  }
  return (
    <FluentProvider theme={dark ? darkTheme : lightTheme} style={{ height: "100%" }}>
      {body}
    </FluentProvider>
  );
}
