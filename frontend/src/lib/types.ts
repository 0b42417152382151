// Records as the backend's services send them (JSON keys as they arrive).

export interface ScanOptions {
  drives: string[];
  categories: string[];
  minSizeKB: number;
  scanHidden: boolean;
  scanSystemFiles: boolean;
  excludePaths: string[] | null;
  extensions: string[] | null;
  /** Ids of the community rule entries to scan, each as a category of its own. */
  rules?: string[] | null;
}

/** A community rule file the program keeps. */
export interface RuleFileSummary {
  name: string;
  entries: number;
  problems: { line: number; text: string }[] | null;
  moreProblems: number;
}

/** An entry of a kept rule file, as this machine sees it. */
export interface RuleEntry {
  id: string;
  name: string;
  group: string;
  file: string;
  warning: string;
  available: boolean;
  reason: string;
  detected: boolean;
  enabled: boolean;
  folders: string[] | null;
  refused: string[] | null;
  /** Registry keys ("key") and values ("key|value") it removes that are on this machine now. */
  registryKeys: string[] | null;
}

export interface ScannedFile {
  name: string;
  path: string;
  size: number;
  category: string;
  modTime: string;
}

export type Phase = "idle" | "scanning" | "dupcheck" | "done" | "cancelled" | "error";

export interface ScanProgress {
  phase: Phase;
  filesScanned: number;
  totalSize: number;
  percent: number;
}

export interface ScanCategory {
  id: string;
  name: string;
  icon: string;
  size: number;
}

export interface DupGroup {
  hash: string;
  size: number;
  files: ScannedFile[] | null;
  waste: number;
}

export interface ScanResult {
  categories: ScanCategory[] | null;
  totalFiles: number;
  totalSize: number;
  scanTimeSeconds: number;
  duplicateGroups?: DupGroup[] | null;
}

export interface PageResult {
  files: ScannedFile[] | null;
  total: number;
  offset: number;
}

export interface CleanRequest {
  taskType: string;
  fileIds: string[];
  useRecycleBin: boolean;
}

export interface CleanResult {
  taskId: string;
  filesCount: number;
  freedBytes: number;
  durationSec: number;
  status: string;
  errorMsg?: string;
  skippedCount: number;
  skippedItems?: string[];
  skippedPaths?: string[];
  cleanedPaths?: string[];
}

export interface CleanupTask {
  id: string;
  taskType: string;
  startedAt: string;
  completedAt: string;
  filesScanned: number;
  filesCleaned: number;
  spaceFreedBytes: number;
  durationSeconds: number;
  status: string;
  errorMessage: string;
  /** "" (the page), "cli" or "scheduled"; absent from older backends. */
  source?: string;
}

export interface CleanedFileRecord {
  id: string;
  taskId: string;
  fileName: string;
  path: string;
  size: number;
  category: string;
}

export interface MonthStat {
  month: string;
  count: number;
  totalFreed: number;
}

export interface DriveInfo {
  letter: string;
  available: number;
  total: number;
  used: number;
  percentage: number;
}

export interface SystemInfo {
  os: string;
  uptimeSeconds: number;
  diskUsage: { drive: string; used: number; total: number; percentage: number };
  /** null when the drive listing failed (GetDrives then rejects with the reason). */
  drives: DriveInfo[] | null;
  memoryUsage: { used: number; total: number; percentage: number };
  cpuUsage: number;
}

export interface RegIssue {
  id: string;
  path: string;
  key: string;
  value: string;
  issue: string;
  severity: "safe" | "low" | "medium" | string;
  sizeBytes: number;
}

export interface RegCleanResult {
  issuesRemoved: number;
  issuesSkipped: number;
  backupPath: string;
  errors: string[];
}

export type AnalyzePhase = "idle" | "scanning" | "done" | "cancelled" | "error";

export interface AnalyzeProgress {
  phase: AnalyzePhase;
  filesScanned: number;
  dirsScanned: number;
  totalSize: number;
  percent: number;
}

export interface DirEntry {
  path: string;
  name: string;
  size: number;
  fileCount: number;
  isDir: boolean;
  hasChild: boolean;
  children?: DirEntry[];
}

export interface DirAnalysis {
  rootPath: string;
  totalSize: number;
  totalFiles: number;
  topDirs: DirEntry[] | null;
  largestFiles: DirEntry[] | null;
}

export interface User {
  id: string;
  username: string;
  email: string;
  phone: string;
  avatar: string;
  totalCleanups: number;
  totalSpaceFreed: number;
  registeredAt: string;
  lastLoginAt: string;
}

export interface LoginResponse {
  user: User;
  token: string;
  refreshToken: string;
  expiresAt: number;
}

export interface LoginRequest {
  username: string;
  password: string;
  deviceId: string;
}

export interface RegisterRequest {
  username: string;
  email: string;
  password: string;
  phone: string;
  deviceId: string;
  avatar: string;
}

/** userId is never sent on: the cloud service knows the user by the login. */
export interface UpdateProfileRequest {
  userId: string;
  username: string;
  email: string;
  phone: string;
  avatar: string;
}

export interface ChangePasswordRequest {
  userId: string;
  currentPassword: string;
  newPassword: string;
}

export interface FeedbackRequest {
  userId: string;
  content: string;
  category: string;
  contact: string;
}

export interface UpdateInfo {
  version: string;
  url: string;
  size: number;
  changelog: string;
  /** The file's SHA-256 in hexadecimal; "" when the description gives none. */
  sha256: string;
}

export interface DownloadProgress {
  receivedBytes: number;
  /** 0 when the server gave no length. */
  totalBytes: number;
  running: boolean;
}

export interface WeeklyCleanup {
  enabled: boolean;
  /** 0 Sunday … 6 Saturday */
  day: number;
  /** 0 … 23, local time */
  hour: number;
  categories: string[];
  useRecycleBin: boolean;
}

export interface WeeklyCleanupState {
  settings: WeeklyCleanup;
  /** False where the system has no task scheduler for it; note says why. */
  offered: boolean;
  note: string;
  lastRun: CleanupTask | null;
}
