// The program's methods as the page calls them: for each service and method, the arguments in
// order and the result. `call` is keyed on this map, so a call site names the method and the
// checker knows the rest. The program binds exactly these methods (api.test.ts holds the two
// lists side by side).
import type {
  AnalyzeProgress,
  ChangePasswordRequest,
  CleanRequest,
  CleanResult,
  CleanedFileRecord,
  CleanupTask,
  DirAnalysis,
  DirEntry,
  DownloadProgress,
  DriveInfo,
  FeedbackRequest,
  LoginRequest,
  LoginResponse,
  MonthStat,
  PageResult,
  RegCleanResult,
  RegIssue,
  RegisterRequest,
  RuleEntry,
  RuleFileSummary,
  ScanOptions,
  ScanProgress,
  ScanResult,
  SystemInfo,
  UpdateInfo,
  UpdateProfileRequest,
  User,
  WeeklyCleanup,
  WeeklyCleanupState,
} from "./types";

/** One method: its argument tuple and its result. Only the types matter; the value is a marker. */
export interface Method<Args extends unknown[], Result> {
  readonly args?: Args;
  readonly result?: Result;
}

function method<Args extends unknown[], Result>(): Method<Args, Result> {
  return {};
}

/** Answered "ok" when a background run has started. */
type Started = string;

export const API = {
  scanner: {
    Scan: method<[options: ScanOptions], Started>(),
    GetProgress: method<[], ScanProgress>(),
    GetScanResult: method<[], ScanResult>(),
    GetResultPage: method<[offset: number, limit: number, category: string], PageResult>(),
    CancelScan: method<[], null>(),
    ClearScanCache: method<[], null>(),
  },
  cleaner: {
    ExecuteClean: method<[request: CleanRequest], CleanResult>(),
    OpenRecycleBin: method<[], null>(),
  },
  sysinfo: {
    GetSystemInfo: method<[], SystemInfo>(),
    GetDrives: method<[], DriveInfo[] | null>(),
    GetDeviceID: method<[], string>(),
  },
  storage: {
    GetTasks: method<[limit: number, offset: number], CleanupTask[] | null>(),
    GetTaskCount: method<[], number>(),
    GetTaskFiles: method<[taskId: string], CleanedFileRecord[] | null>(),
    DeleteTask: method<[taskId: string], null>(),
    ClearAllTasks: method<[], null>(),
    GetTotalFreedBytes: method<[], number>(),
    GetDailyCleanedBytes: method<[], number>(),
    GetMonthlyStats: method<[], MonthStat[] | null>(),
    GetSetting: method<[key: string], string>(),
    SetSetting: method<[key: string, value: string], null>(),
    OpenDataFolder: method<[], null>(),
    GetWeeklyCleanup: method<[], WeeklyCleanupState>(),
    SetWeeklyCleanup: method<[settings: WeeklyCleanup], WeeklyCleanupState>(),
  },
  user: {
    Register: method<[request: RegisterRequest], User>(),
    Login: method<[request: LoginRequest], LoginResponse>(),
    /** The argument is not read: the signed-in user's profile. */
    GetProfile: method<[unused: ""], User>(),
    UpdateProfile: method<[request: UpdateProfileRequest], User>(),
    ChangePassword: method<[request: ChangePasswordRequest], null>(),
    UpdateStats: method<[unused: "", filesCount: number, freedBytes: number], null>(),
    StoreToken: method<[access: string, refresh: string], null>(),
    LoadToken: method<[], null>(),
  },
  feedback: {
    Submit: method<[request: FeedbackRequest], null>(),
    List: method<[], unknown[]>(),
  },
  analyzer: {
    StartAnalyze: method<[rootPath: string, unused: 0, topCount: number, minSizeMiB: number], Started>(),
    GetProgress: method<[], AnalyzeProgress>(),
    GetResult: method<[], DirAnalysis>(),
    CancelAnalyze: method<[], null>(),
    GetTree: method<[path: string, limit: number], DirEntry>(),
    AnalyzePath: method<[path: string, limit: number], DirEntry[] | null>(),
    OpenLocation: method<[path: string, openAsFolder: boolean], null>(),
    ClearCache: method<[], null>(),
  },
  registry: {
    /** [] when there are none. */
    Scan: method<[], RegIssue[]>(),
    CleanIssues: method<[ids: string[], backup: boolean], RegCleanResult>(),
  },
  updater: {
    GetVersion: method<[], string>(),
    IsPackaged: method<[], boolean>(),
    CheckForUpdate: method<[url: string], UpdateInfo>(),
    DownloadUpdate: method<[url: string], string>(),
    GetDownloadProgress: method<[], DownloadProgress>(),
    ApplyUpdate: method<[path: string], null>(),
  },
  rules: {
    AddRuleFile: method<[name: string, content: string], RuleFileSummary>(),
    GetRuleFiles: method<[], RuleFileSummary[] | null>(),
    RemoveRuleFile: method<[name: string], null>(),
    GetRuleEntries: method<[], RuleEntry[] | null>(),
    SetRuleEnabled: method<[id: string, enabled: boolean], null>(),
    CleanRuleRegistry: method<[id: string, keys: string[]], RegCleanResult>(),
  },
} as const;

export type Api = typeof API;
export type Service = keyof Api;
export type MethodName<S extends Service> = keyof Api[S] & string;
export type ArgsOf<S extends Service, M extends MethodName<S>> = Api[S][M] extends Method<infer A, unknown> ? A : never;
export type ResultOf<S extends Service, M extends MethodName<S>> = Api[S][M] extends Method<unknown[], infer R> ? R : never;

/** Error texts that the program fixes and the page tells apart from the rest. */
export const BACKEND_TEXT = {
  /** GetSetting of a key never written. */
  noRows: "sql: no rows in result set",
  /** GetScanResult before any scan succeeded. */
  noScanResult: "no scan result available",
  /** The account service while nobody is logged in (and when the cloud service cannot be
   * reached for a login). */
  notLoggedIn: "服务器连接失败，无法验证账号\n请检查网络连接后重试",
} as const;

/** Whether a call rejected with one of the program's fixed texts. */
export function isBackendText(e: unknown, text: (typeof BACKEND_TEXT)[keyof typeof BACKEND_TEXT]): boolean {
  return e instanceof Error && e.message === text;
}
